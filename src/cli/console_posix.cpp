#include "cli/console.h"
#include "cli/console_stdio.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iterator>

namespace ovu {
namespace {

bool is_terminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

// What the handler needs; plain data, set before the handler is installed.
std::atomic<void*> g_context{nullptr};
StopOnInterrupt::StopFn g_stop = nullptr;
StopOnInterrupt::CopyingFn g_copying = nullptr;
// Ctrl-C, the terminal closing, and a polite kill all stop alike.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGHUP, SIGTERM};
struct sigaction g_previous[std::size(STOP_SIGNALS)]{};

void say(const char* text) {
  // write(2) is what a signal handler may call.
  std::size_t length = 0;
  while (text[length] != '\0') {
    ++length;
  }
  [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, text, length);
}

void on_interrupt(int) {
  void* context = g_context.load();
  if (context == nullptr) {
    return;
  }
  switch (g_copying(context)) {
    case StopOnInterrupt::Stage::copying:
      say("\nThe copy has begun: finishing it first, so the board is not left half-written.\n");
      break;
    case StopOnInterrupt::Stage::before_copy:
      say("\nStopping before anything is copied\xE2\x80\xA6\n");
      break;
    case StopOnInterrupt::Stage::copied:
      break;  // the update says that it stopped waiting for the board
  }
  g_stop(context);
}

}  // namespace

Console& system_console() {
  // Back to the line's start and clear it, then draw.
  static StdioConsole console(is_terminal, "\r\033[2K");
  return console;
}

StopOnInterrupt::StopOnInterrupt(void* context, StopFn stop, CopyingFn copying) {
  g_stop = stop;
  g_copying = copying;
  g_context = context;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
    ::sigaction(STOP_SIGNALS[i], &action, &g_previous[i]);
  }
}

StopOnInterrupt::~StopOnInterrupt() {
  for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
    ::sigaction(STOP_SIGNALS[i], &g_previous[i], nullptr);
  }
  g_context = nullptr;
}

}  // namespace ovu
