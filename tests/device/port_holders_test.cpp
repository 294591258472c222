// Who holds a port: the reading of /proc on data recorded from a desktop
// where minicom had /dev/ttyUSB0 open, and the scan itself on a
// pseudo-terminal held by a child process (no USB port can be had here).
#include "device/port_holders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/held_port.h"
#include "support/temp_dir.h"

namespace ovu {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using testing::HeldPort;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(PidOfEntry, OnlyProcessEntriesCount) {
  const std::vector<std::pair<std::string, std::optional<long>>> cases = {
      {"4242", 4242},
      {"1", 1},
      {"self", std::nullopt},
      {"thread-self", {}},
      {"0", {}},
      {"042", {}},
      {"12a", {}},
      {"", {}},
      {"-5", {}},
      {"+5", {}},
      {"sys", {}},
      {"99999999999999999999", {}},
      {"4194304", 4194304L},
  };
  for (const auto& [entry, pid] : cases) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(pid_of_entry(entry), pid);
  }
}

TEST(CommName, DropsTheLineBreakOnly) {
  EXPECT_EQ(comm_name("minicom\n"), "minicom");
  EXPECT_EQ(comm_name("ModemManager\n"), "ModemManager");
  EXPECT_EQ(comm_name("kworker/0:1 x\n"), "kworker/0:1 x");
  EXPECT_EQ(comm_name(""), "");
}

// /proc as a desktop user sees it: root's processes (systemd, ModemManager)
// keep their open files to themselves.
std::vector<ProcessFiles> recorded_desktop() {
  using Targets = std::vector<std::string>;
  return {
      {"1", "systemd\n", std::nullopt},
      {"612", "ModemManager\n", std::nullopt},
      {"3999", "picocom\n", Targets{"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/pts/2"}},
      {"4242", "minicom\n",
       Targets{"/dev/pts/3", "/dev/pts/3", "/dev/pts/3", "/dev/ttyUSB0", "socket:[123456]"}},
      {"4300", "screen\n", Targets{"/dev/ttyUSB0 (deleted)"}},
      {"4301", "cat\n", Targets{"/dev/ttyUSB01", "/dev/ttyUSB", "pipe:[77]"}},
      {"5000", "openvorn-update\n", Targets{"/dev/ttyUSB0"}},
      {"self", "openvorn-update\n", Targets{"/dev/ttyUSB0"}},
      {"4243", "bash\n", Targets{}},
  };
}

TEST(HoldersAmong, NamesTheProcessesWithThePortOpenButThisOne) {
  const PortHolders holders = holders_among(
      recorded_desktop(), {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "/dev/ttyUSB0"}, 5000);
  EXPECT_THAT(holders.sure, ElementsAre(PortHolder{"picocom", 3999}, PortHolder{"minicom", 4242}));
  EXPECT_THAT(holders.likely, ElementsAre(PortHolder{"ModemManager", 612}));
}

TEST(HoldersAmong, APortNobodyHasGivesOnlyTheLikelyOnes) {
  const PortHolders holders = holders_among(recorded_desktop(), {"/dev/ttyACM0"}, 5000);
  EXPECT_THAT(holders.sure, IsEmpty());
  EXPECT_THAT(holders.likely, ElementsAre(PortHolder{"ModemManager", 612}));
}

TEST(HoldersAmong, EachProcessOnceEvenWhenListedTwice) {
  auto processes = recorded_desktop();
  processes.push_back(processes[3]);  // a second look at minicom
  processes.push_back(processes[1]);
  const PortHolders holders = holders_among(processes, {"/dev/ttyUSB0"}, 5000);
  EXPECT_THAT(holders.sure, ElementsAre(PortHolder{"picocom", 3999}, PortHolder{"minicom", 4242}));
  EXPECT_THAT(holders.likely, ElementsAre(PortHolder{"ModemManager", 612}));
}

TEST(HoldersPhrase, JoinsWithCommasAndAnd) {
  EXPECT_EQ(holders_phrase({}), "");
  EXPECT_EQ(holders_phrase({{"minicom", 4242}}), "minicom (PID 4242)");
  EXPECT_EQ(holders_phrase({{"minicom", 4242}, {"ModemManager", 612}}),
            "minicom (PID 4242) and ModemManager (PID 612)");
  EXPECT_EQ(holders_phrase({{"a", 1}, {"b", 2}, {"c", 3}}), "a (PID 1), b (PID 2) and c (PID 3)");
}

#ifdef __linux__

// A pseudo-terminal: the scan reads /proc alike for every kind of device.
class RealScan : public ::testing::Test {
 protected:
  void SetUp() override {
    _master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(_master, 0);
    ASSERT_EQ(grantpt(_master), 0);
    ASSERT_EQ(unlockpt(_master), 0);
    _slave = ptsname(_master);
  }
  void TearDown() override {
    if (_master >= 0) {
      close(_master);
    }
  }
  int _master = -1;
  std::string _slave;
};

TEST_F(RealScan, FindsTheChildThatHoldsThePortByNameAndPid) {
  HeldPort holder(_slave);
  ASSERT_TRUE(holder.held());
  const PortHolder child{HeldPort::kName, holder.pid()};
  EXPECT_THAT(find_port_holders(_slave).sure, Contains(child));

  // Through a link, as /dev/serial/by-id/... names a port.
  testing::TempDir dir;
  const auto link = dir.path() / "by-id-port";
  std::filesystem::create_symlink(_slave, link);
  EXPECT_THAT(find_port_holders(link.string()).sure, Contains(child));

  holder.let_go();
  EXPECT_THAT(find_port_holders(_slave).sure, Not(Contains(child)));
}

TEST_F(RealScan, ThisProcessIsNeverNamed) {
  const int fd = open(_slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  const PortHolders holders = find_port_holders(_slave);
  close(fd);
  EXPECT_THAT(holders.sure, Not(Contains(Field(&PortHolder::pid, long{getpid()}))));
}

TEST(RealScanMissing, APathThatDoesNotExistHasNoHolders) {
  EXPECT_THAT(find_port_holders("/dev/ovu-no-such-port").sure, IsEmpty());
}

#endif

}  // namespace
}  // namespace ovu
