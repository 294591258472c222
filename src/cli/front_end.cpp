#include "cli/front_end.h"

namespace ovu {

FrontEnd front_end_for(int argc) {
  return argc > 1 ? FrontEnd::command_line : FrontEnd::window;
}

ConsoleStreams console_streams_for(FrontEnd front_end, bool console_executable, bool out_redirected,
                                   bool err_redirected) {
  ConsoleStreams streams;
  // The window never writes to a console; a double-click must not open one.
  if (front_end == FrontEnd::window || console_executable) {
    return streams;
  }
  if (out_redirected && err_redirected) {
    return streams;  // both already go where the caller wants them
  }
  streams.attach_parent = true;
  streams.out_to_console = !out_redirected;
  streams.err_to_console = !err_redirected;
  return streams;
}

}  // namespace ovu
