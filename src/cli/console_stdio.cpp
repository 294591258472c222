#include "cli/console_stdio.h"

#include <iostream>
#include <string>

#include "cli/terminal_text.h"

namespace ovu {

void StdioConsole::out(const QString& line) {
  write(stdout, line);
}

void StdioConsole::err(const QString& line) {
  std::fflush(stdout);
  write(stderr, line);
}

void StdioConsole::status(const QString& text) {
  const QByteArray bytes = _clear_line + terminal_safe(text).toUtf8();
  std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
  std::fflush(stdout);
  _drawn = true;
}

std::optional<QString> StdioConsole::ask(const QString& question) {
  end_status();
  const QByteArray bytes = terminal_safe(question).toUtf8() + ' ';
  std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    return std::nullopt;
  }
  return QString::fromStdString(answer);
}

void StdioConsole::end_status() {
  if (_drawn) {
    std::fputc('\n', stdout);
    _drawn = false;
  }
}

void StdioConsole::write(std::FILE* stream, const QString& line) {
  end_status();
  const QByteArray bytes = terminal_safe(line).toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
  std::fflush(stream);
}

}  // namespace ovu
