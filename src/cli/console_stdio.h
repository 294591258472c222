#pragma once

#include <cstdio>

#include "cli/console.h"

namespace ovu {

// Standard input, output and error as a Console, UTF-8 throughout, with no
// control characters but tab and line feed in what it prints (terminal_safe). The
// system layer says which streams are terminals and how a terminal line is
// cleared for redrawing.
class StdioConsole final : public Console {
 public:
  using IsTerminal = bool (*)(std::FILE* stream);
  StdioConsole(IsTerminal is_terminal, const char* clear_line)
      : _is_terminal(is_terminal), _clear_line(clear_line) {}

  bool output_is_terminal() override { return _is_terminal(stdout); }
  bool can_ask() override { return _is_terminal(stdin); }
  void out(const QString& line) override;
  void err(const QString& line) override;
  void status(const QString& text) override;
  std::optional<QString> ask(const QString& question) override;

 private:
  void end_status();
  void write(std::FILE* stream, const QString& line);

  IsTerminal _is_terminal;
  const char* _clear_line;
  bool _drawn = false;
};

}  // namespace ovu
