#include "console.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

namespace ovu {
namespace {

class SystemConsole final : public Console {
 public:
  bool output_is_terminal() override { return ::isatty(STDOUT_FILENO) == 1; }
  bool can_ask() override { return ::isatty(STDIN_FILENO) == 1; }
  void out(const QString& line) override { write(stdout, line); }
  void err(const QString& line) override {
    std::fflush(stdout);
    write(stderr, line);
  }
  void status(const QString& text) override {
    // Back to the line's start and clear it, then draw.
    const QByteArray bytes = "\r\033[2K" + text.toUtf8();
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

// What the handler needs; plain data, set before the handler is installed.
std::atomic<void*> g_context{nullptr};
StopOnInterrupt::StopFn g_stop = nullptr;
StopOnInterrupt::CopyingFn g_copying = nullptr;
struct sigaction g_previous {};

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
  if (g_copying(context)) {
    say("\nThe copy has begun: finishing it first, so the board is not left half-written.\n");
  } else {
    say("\nStopping before anything is copied\xE2\x80\xA6\n");
  }
  g_stop(context);
}

}  // namespace

Console& system_console() {
  static SystemConsole console;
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
  ::sigaction(SIGINT, &action, &g_previous);
}

StopOnInterrupt::~StopOnInterrupt() {
  ::sigaction(SIGINT, &g_previous, nullptr);
  g_context = nullptr;
}

}  // namespace ovu
