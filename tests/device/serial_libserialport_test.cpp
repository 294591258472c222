// The real serial facility, on what this machine has: a path that does not
// exist, and the on-board UART /dev/ttyS0 where there is one (nothing is
// attached to it, so it stays silent).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "commands.h"
#include "serial_port.h"

namespace ovu {
namespace {

using ::testing::HasSubstr;

bool usable_tty(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) {
    return false;
  }
  try {
    system_serial().open(path, 115200, 0.05)->close();
    return true;
  } catch (const SerialError&) {
    return false;
  }
}

TEST(RealSerial, MissingPortErrorNamesThePortAndTheReason) {
  try {
    system_serial().open("/dev/ttyOVU-does-not-exist", 115200, 0.35);
    FAIL() << "opening a missing port succeeded";
  } catch (const SerialError& error) {
    EXPECT_THAT(error.what(), HasSubstr("/dev/ttyOVU-does-not-exist"));
    EXPECT_TRUE(error.os_error().has_value());
    EXPECT_THAT(error.what(), HasSubstr("No such file or directory"));
  }
}

TEST(RealSerial, MissingPortTouchIsNotTakenAsReboot) {
  std::vector<QString> lines;
  const bool ok = touch_1200_baud(QStringLiteral("/dev/ttyOVU-does-not-exist"),
                                  [&](const QString& line) { lines.push_back(line); });
  EXPECT_FALSE(ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].startsWith(QString::fromUtf8("1200-baud touch couldn\u2019t open the port: ")))
      << lines[0].toStdString();
}

TEST(RealSerial, ListingReturnsWithoutError) {
  const auto ports = system_serial().list_ports();
  for (const auto& port : ports) {
    EXPECT_FALSE(port.device.empty());
  }
}

class RealSilentPort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!usable_tty("/dev/ttyS0")) {
      GTEST_SKIP() << "no usable /dev/ttyS0 on this machine";
    }
  }
};

TEST_F(RealSilentPort, VersionReadRunsBothWindowsAndLogsNothing) {
  std::vector<QString> lines;
  const auto start = std::chrono::steady_clock::now();
  const auto version = read_firmware_version(
      QStringLiteral("/dev/ttyS0"), [&](const QString& line) { lines.push_back(line); }, 0.2);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(version, std::nullopt);
  EXPECT_TRUE(lines.empty());
  EXPECT_GE(took.count(), 0.4) << "both collection windows must run to their end";
}

TEST_F(RealSilentPort, TouchSucceeds) {
  std::vector<QString> lines;
  EXPECT_TRUE(touch_1200_baud(QStringLiteral("/dev/ttyS0"),
                              [&](const QString& line) { lines.push_back(line); }));
  EXPECT_EQ(lines, std::vector<QString>{"Requested reboot via 1200-baud touch."});
  // The line settings outlive the open file: the port was left at 1200 baud.
  const int fd = ::open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  ::close(fd);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B1200));
}

}  // namespace
}  // namespace ovu
