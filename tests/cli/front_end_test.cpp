// The choice between the window and the command line, and what a Windows
// executable does with its standard streams for the command line.
#include "cli/front_end.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace ovu {
namespace {

TEST(FrontEnd, ArgumentsMeanTheCommandLineAndNoneTheWindow) {
  EXPECT_EQ(front_end_for(1), FrontEnd::window);
  EXPECT_EQ(front_end_for(2), FrontEnd::command_line);
  EXPECT_EQ(front_end_for(5), FrontEnd::command_line);
}

struct StreamsCase {
  const char* name;
  FrontEnd front_end;
  bool console_executable;
  bool out_redirected;
  bool err_redirected;
  ConsoleStreams expected;
};

TEST(FrontEnd, ConsoleStreamsFollowTheExecutableAndTheRedirections) {
  const StreamsCase cases[] = {
      // A double-click: the window alone, no console opened or joined.
      {"window", FrontEnd::window, false, false, false, {false, false, false}},
      {"window from the console executable",
       FrontEnd::window,
       true,
       false,
       false,
       {false, false, false}},
      // The console executable already has the shell's console.
      {"console executable", FrontEnd::command_line, true, false, false, {false, false, false}},
      // The window's executable typed in cmd.exe: join it, both streams to it.
      {"window executable in a console",
       FrontEnd::command_line,
       false,
       false,
       false,
       {true, true, true}},
      // "> list.json": the file keeps standard output; errors still show.
      {"output redirected", FrontEnd::command_line, false, true, false, {true, false, true}},
      {"errors redirected", FrontEnd::command_line, false, false, true, {true, true, false}},
      // Both go where a script sent them: nothing to join.
      {"both redirected", FrontEnd::command_line, false, true, true, {false, false, false}},
  };
  for (const StreamsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ConsoleStreams got =
        console_streams_for(c.front_end, c.console_executable, c.out_redirected, c.err_redirected);
    EXPECT_EQ(got.attach_parent, c.expected.attach_parent);
    EXPECT_EQ(got.out_to_console, c.expected.out_to_console);
    EXPECT_EQ(got.err_to_console, c.expected.err_to_console);
  }
}

TEST(FrontEnd, PreparingTheWindowTouchesNoConsole) {
  EXPECT_FALSE(prepare_console(FrontEnd::window, false));
  EXPECT_FALSE(prepare_console(FrontEnd::command_line, true));
}

}  // namespace
}  // namespace ovu
