// The terminal layer on Windows: the console (or a pipe), UTF-8 throughout,
// and Ctrl-C through the console's control handler.
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>

#include "console.h"

namespace ovu {
namespace {

class WindowsConsole final : public Console {
 public:
  WindowsConsole() {
    // Device names and the log's symbols are UTF-8.
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
  }
  bool output_is_terminal() override { return ::_isatty(::_fileno(stdout)) != 0; }
  bool can_ask() override { return ::_isatty(::_fileno(stdin)) != 0; }
  void out(const QString& line) override { write(stdout, line); }
  void err(const QString& line) override {
    std::fflush(stdout);
    write(stderr, line);
  }
  void status(const QString& text) override {
    // Back to the line's start, drawn over with spaces, then the text.
    const QByteArray bytes = "\r" + QByteArray(79, ' ') + "\r" + text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
    drawn_ = true;
  }
  std::optional<QString> ask(const QString& question) override {
    end_status();
    const QByteArray bytes = question.toUtf8() + ' ';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
      return std::nullopt;
    }
    return QString::fromStdString(answer);
  }

 private:
  void end_status() {
    if (drawn_) {
      std::fputc('\n', stdout);
      drawn_ = false;
    }
  }
  void write(std::FILE* stream, const QString& line) {
    end_status();
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
  }
  bool drawn_ = false;
};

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
  if (g_copying(context)) {
    say("\r\nThe copy has begun: finishing it first, so the board is not left half-written.\r\n");
  } else {
    say("\r\nStopping before anything is copied\xE2\x80\xA6\r\n");
  }
  g_stop(context);
  return TRUE;
}

}  // namespace

Console& system_console() {
  static WindowsConsole console;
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
