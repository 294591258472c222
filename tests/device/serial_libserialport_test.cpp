// The real serial facility, on what this machine has: a path that does not
// exist, and the on-board UART /dev/ttyS0 where there is one (nothing is
// attached to it, so it stays silent).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "device/commands.h"
#include "device/port_access.h"
#include "device/serial_libserialport_internal.h"
#include "device/serial_port.h"
#include "support/fake_clock.h"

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
  const bool ok = touch_1200_baud(
      QStringLiteral("/dev/ttyOVU-does-not-exist"),
      [&](const QString& line) { lines.push_back(line); }, system_serial(), system_clock());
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

TEST(LibSerialPortListing, NullListIsAnEmptyListing) {
  // What libserialport 0.1.1 hands back when a port vanishes while it lists;
  // no machine here can make that happen on cue.
  EXPECT_TRUE(libserialport::listings_of(nullptr).empty());
}

// The wait for written bytes to leave, on a scripted count of bytes still
// waiting: no port here can be made to hold its bytes back (this machine's
// UART sends at once, whatever its line settings).
struct SendWaitCase {
  const char* name;
  std::vector<int> waiting;  // answers in turn; the last repeats
  bool sent;
  std::size_t polls;
};

void PrintTo(const SendWaitCase& c, std::ostream* os) {
  *os << c.name;
}

// Bytes waiting at each of the first `polls` polls, none after.
std::vector<int> waiting_until(std::size_t polls) {
  std::vector<int> waiting(polls, 3);
  waiting.push_back(0);
  return waiting;
}

class WaitUntilSent : public ::testing::TestWithParam<SendWaitCase> {};

TEST_P(WaitUntilSent, PollsEachMillisecondUntilSentOrTimedOut) {
  const SendWaitCase& c = GetParam();
  testing::FakeClock clock;
  const double start = clock.now_s();
  std::size_t polls = 0;
  const bool sent = libserialport::wait_until_sent(
      [&] { return c.waiting[std::min(polls++, c.waiting.size() - 1)]; }, 0.35, clock);
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(polls, c.polls);
  EXPECT_EQ(clock.sleeps, std::vector<double>(c.polls - 1, 0.001));
  EXPECT_LE(clock.now_s() - start, 0.35 + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Counts, WaitUntilSent,
                         ::testing::Values(SendWaitCase{"AlreadySent", {0}, true, 1},
                                           SendWaitCase{"DrainsAfterTwoPolls", {3, 1, 0}, true, 3},
                                           // 0 to 350 ms in 1 ms steps, polled at each.
                                           SendWaitCase{"NeverTakenTimesOut", {3}, false, 351},
                                           SendWaitCase{"SentAtTheLastPoll", waiting_until(350),
                                                        true, 351}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaitUntilSentFailure, QueryFailureReachesTheCaller) {
  testing::FakeClock clock;
  EXPECT_THROW(
      libserialport::wait_until_sent(
          []() -> int { throw SerialError("could not send data to COM3: boom", 5); }, 0.35, clock),
      SerialError);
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
      QStringLiteral("/dev/ttyS0"), [&](const QString& line) { lines.push_back(line); }, 0.2,
      system_serial(), system_clock());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(version, std::nullopt);
  EXPECT_TRUE(lines.empty());
  EXPECT_GE(took.count(), 0.4) << "both collection windows must run to their end";
}

TEST_F(RealSilentPort, TouchSucceeds) {
  std::vector<QString> lines;
  EXPECT_TRUE(touch_1200_baud(
      QStringLiteral("/dev/ttyS0"), [&](const QString& line) { lines.push_back(line); },
      system_serial(), system_clock()));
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

namespace ovu {
namespace {

// In a child without CAP_SYS_ADMIN (which TIOCEXCL lets through, and tests
// here run as root): 0 when opening `path` fails as busy (EBUSY), 1 when it
// opens, 2 on any other outcome.
int open_as_another_program(const char* path) {
  const pid_t child = ::fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
      ::_exit(2);
    }
    data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    if (::syscall(SYS_capset, &header, data) != 0) {
      ::_exit(2);
    }
    try {
      system_serial().open(path, 115200, 0.05)->close();
      ::_exit(1);
    } catch (const SerialError& error) {
      const bool busy =
          error.os_error() == EBUSY && classify_open_failure(error) == OpenFailure::busy;
      if (!busy) {
        std::fprintf(stderr, "open failed otherwise: %s\n", error.what());
      }
      ::_exit(busy ? 0 : 2);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(RealSilentPort, AnOpenPortIsOursAlone) {
  auto port = system_serial().open("/dev/ttyS0", 115200, 0.05);
  const int fd = ::open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  int exclusive = 0;
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
  ::close(fd);
  EXPECT_EQ(exclusive, 1) << "exclusive mode is set";
  EXPECT_EQ(open_as_another_program("/dev/ttyS0"), 0) << "busy while we hold it";
  port->close();
  EXPECT_EQ(open_as_another_program("/dev/ttyS0"), 1) << "free once closed";
}

}  // namespace
}  // namespace ovu
