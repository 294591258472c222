// The terminal layer on Windows: the console (or a pipe), UTF-8 throughout,
// and Ctrl-C through the console's control handler.
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "cli/console.h"
#include "cli/console_stdio.h"

namespace ovu {
namespace {

bool is_terminal(std::FILE* stream) {
  return ::_isatty(::_fileno(stream)) != 0;
}

std::atomic<void*> g_context{nullptr};
StopOnInterrupt::StopFn g_stop = nullptr;
StopOnInterrupt::CopyingFn g_copying = nullptr;

void say(const char* text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, DWORD(std::char_traits<char>::length(text)),
              &written, nullptr);
}

// Runs on a thread of the system's own; the job's stop flag is atomic.
BOOL WINAPI on_control(DWORD type) {
  void* context = g_context.load();
  if ((type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) || context == nullptr) {
    return FALSE;
  }
  switch (g_copying(context)) {
    case StopOnInterrupt::Stage::copying:
      say("\r\nThe copy has begun: finishing it first, so the board is not left half-written.\r\n");
      break;
    case StopOnInterrupt::Stage::before_copy:
      say("\r\nStopping before anything is copied\xE2\x80\xA6\r\n");
      break;
    case StopOnInterrupt::Stage::copied:
      break;  // the update says that it stopped waiting for the board
  }
  g_stop(context);
  return TRUE;
}

}  // namespace

Console& system_console() {
  // Device names and the log's symbols are UTF-8.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  // Back to the line's start, drawn over with spaces (older consoles know
  // no escape sequences), then the text.
  static StdioConsole console(
      is_terminal,
      "\r                                                                               \r");
  return console;
}

StopOnInterrupt::StopOnInterrupt(void* context, StopFn stop, CopyingFn copying) {
  g_stop = stop;
  g_copying = copying;
  g_context = context;
  ::SetConsoleCtrlHandler(on_control, TRUE);
}

StopOnInterrupt::~StopOnInterrupt() {
  ::SetConsoleCtrlHandler(on_control, FALSE);
  g_context = nullptr;
}

}  // namespace ovu
