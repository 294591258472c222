#pragma once

namespace ovu {

// Which face the program shows: any argument means the command line (no
// display needed, so it runs over SSH and in scripts); none, the window.
enum class FrontEnd { window, command_line };
FrontEnd front_end_for(int argc);

// What a Windows program does with its standard streams before the command
// line runs. The console executable (openvorn-updater.com) has its console
// already. The window's executable (openvorn-updater.exe) has none: started
// with arguments from cmd.exe or PowerShell it attaches to theirs, and points
// at it each stream that the caller did not redirect; a redirected stream
// (a file, a pipe) is kept as it is.
struct ConsoleStreams {
  bool attach_parent = false;
  bool out_to_console = false;
  bool err_to_console = false;
};
ConsoleStreams console_streams_for(FrontEnd front_end, bool console_executable, bool out_redirected,
                                   bool err_redirected);

// Does what console_streams_for() says, on this system (nothing but on
// Windows); returns whether the parent's console was attached.
bool prepare_console(FrontEnd front_end, bool console_executable);

}  // namespace ovu
