// What the command line prints reaches the terminal with no control
// characters: the real console layer, its standard output and error
// redirected into files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli/cli.h"
#include "cli/console_stdio.h"
#include "cli/terminal_text.h"
#include "support/fake_drive_platform.h"
#include "support/fake_serial.h"
#include "support/qt_printers.h"
#include "support/temp_dir.h"

namespace ovu {
namespace {

// A product string that would retitle the terminal and clear it.
const char* const kHostile = "Wheel\x1b]0;pwned\x07\x1b[2J";
const QString kHostileShown = QString::fromUtf8("Wheel\uFFFD]0;pwned\uFFFD\uFFFD[2J");

// Points one standard stream at a file for the object's life.
class Captured {
 public:
  Captured(std::FILE* stream, const std::filesystem::path& path)
      : _stream(stream), _path(path), _saved(::dup(::fileno(stream))) {
    std::fflush(_stream);
    std::FILE* file = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(file), ::fileno(_stream));
    std::fclose(file);
  }
  ~Captured() { restore(); }
  // Everything written, the stream given back.
  std::string text() {
    restore();
    std::ifstream in(_path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

 private:
  void restore() {
    if (_saved >= 0) {
      std::fflush(_stream);
      ::dup2(_saved, ::fileno(_stream));
      ::close(_saved);
      _saved = -1;
    }
  }
  std::FILE* _stream;
  std::filesystem::path _path;
  int _saved;
};

bool has_control_bytes(const std::string& bytes) {
  const QString text = QString::fromUtf8(bytes);
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if ((u < 0x20 && u != '\t' && u != '\n') || (u >= 0x7F && u <= 0x9F)) {
      return true;
    }
  }
  return false;
}

class ConsoleOutput : public ::testing::Test {
 protected:
  std::string run_list(std::vector<QString> args) {
    Captured out(stdout, dir.path() / "out");
    QStringList list{QStringLiteral("openvorn-updater")};
    for (const QString& arg : args) {
      list << arg;
    }
    EXPECT_EQ(run_command_line(list, {serial, drive, clock, console}), 0);
    return out.text();
  }

  testing::TempDir dir;
  testing::FakeClock clock;
  testing::FakeSerial serial{clock};
  testing::FakeDrivePlatform drive;  // --list never reaches a drive
  StdioConsole console{[](std::FILE*) { return true; }, "\r\033[2K"};
};

TEST_F(ConsoleOutput, EveryWayOfPrintingReplacesControlCharacters) {
  const QString line = QString::fromUtf8(kHostile) + QString::fromUtf8("\t\u009B6n\x7f\r");
  const QString shown = kHostileShown + QString::fromUtf8("\t\uFFFD6n\uFFFD\uFFFD");
  {
    Captured out(stdout, dir.path() / "out");
    Captured err(stderr, dir.path() / "err");
    console.out(line);
    console.status(line);
    console.err(line);
    EXPECT_EQ(out.text(), (shown + "\n" + "\r\033[2K" + shown + "\n").toStdString())
        << "the status line keeps its own redraw sequence";
    EXPECT_EQ(err.text(), (shown + "\n").toStdString());
  }
  // Multi-line text (--help) keeps its line breaks.
  EXPECT_EQ(terminal_safe("one\ntwo"), "one\ntwo");
}

TEST_F(ConsoleOutput, ListPrintsAHostileProductStringHarmlessly) {
  serial.listing = {{"/dev/ttyACM0", 0x1234, 0x5678, "Maker\xc2\x9b", kHostile, {}, "E661"}};
  const std::string labels = run_list({"--list"});
  EXPECT_FALSE(has_control_bytes(labels)) << labels;
  EXPECT_THAT(QString::fromUtf8(labels).toStdString(),
              ::testing::HasSubstr(kHostileShown.toStdString()));

  // JSON escapes them instead: nothing raw, and the strings read back whole.
  const std::string json = run_list({"--list", "--json"});
  EXPECT_FALSE(has_control_bytes(json)) << json;
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
  const QJsonObject port = doc.array()[0].toObject();
  EXPECT_EQ(port["product"].toString(), QString::fromUtf8(kHostile));
  EXPECT_EQ(port["manufacturer"].toString(), QString::fromUtf8("Maker\u009b"));
}

}  // namespace
}  // namespace ovu

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
