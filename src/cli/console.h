#pragma once

#include <QString>
#include <optional>

namespace ovu {

// The terminal (or the pipe, or the log file) the command line talks to.
class Console {
 public:
  virtual ~Console() = default;
  // Standard output is a terminal: progress may be redrawn in place.
  virtual bool output_is_terminal() = 0;
  // Standard input is a terminal: questions can be asked.
  virtual bool can_ask() = 0;
  virtual void out(const QString& line) = 0;
  virtual void err(const QString& line) = 0;
  // Replaces what the last status() call drew on the current line; an
  // out() or err() afterwards starts on a fresh line.
  virtual void status(const QString& text) = 0;
  // Prints the question and reads one line; absent at end of input.
  virtual std::optional<QString> ask(const QString& question) = 0;
};

// Standard input, output and error.
Console& system_console();

// Ctrl-C while `stop` is set asks it to stop (the update job honours that
// only before the copy). The handler says what happens on standard error.
// On POSIX systems SIGHUP (the terminal closed) and SIGTERM do the same;
// on Windows, Ctrl-Break does.
class StopOnInterrupt {
 public:
  using StopFn = void (*)(void* context);
  // How far the update has got, for what the handler says.
  enum class Stage { before_copy, copying, copied };
  using CopyingFn = Stage (*)(void* context);
  StopOnInterrupt(void* context, StopFn stop, CopyingFn copying);
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;
};

}  // namespace ovu
