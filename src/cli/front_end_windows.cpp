// The window's executable is a GUI-subsystem program: Windows gives it no
// console, so what the command line prints would go nowhere unless it joins
// the console of the shell that started it.
#include <windows.h>

#include <cstdio>

#include "cli/front_end.h"

namespace ovu {
namespace {

// A file or a pipe the caller set up; an absent or console handle is not.
bool redirected(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  const DWORD type = ::GetFileType(handle);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

}  // namespace

bool prepare_console(FrontEnd front_end, bool console_executable) {
  const ConsoleStreams streams = console_streams_for(
      front_end, console_executable, redirected(STD_OUTPUT_HANDLE), redirected(STD_ERROR_HANDLE));
  if (!streams.attach_parent || !::AttachConsole(ATTACH_PARENT_PROCESS)) {
    return false;  // started from Explorer or a shortcut: no console to join
  }
  if (streams.out_to_console) {
    [[maybe_unused]] auto* out = std::freopen("CONOUT$", "w", stdout);
  }
  if (streams.err_to_console) {
    [[maybe_unused]] auto* err = std::freopen("CONOUT$", "w", stderr);
  }
  return true;
}

}  // namespace ovu
