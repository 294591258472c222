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
      : is_terminal_(is_terminal), clear_line_(clear_line) {}

  bool output_is_terminal() override { return is_terminal_(stdout); }
  bool can_ask() override { return is_terminal_(stdin); }
  void out(const QString& line) override;
  void err(const QString& line) override;
  void status(const QString& text) override;
  std::optional<QString> ask(const QString& question) override;

 private:
  void end_status();
  void write(std::FILE* stream, const QString& line);

  IsTerminal is_terminal_;
  const char* clear_line_;
  bool drawn_ = false;
};

}  // namespace ovu
