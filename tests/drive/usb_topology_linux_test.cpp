// The USB paths and boot ROM drives as read from a sysfs tree made in a
// temporary folder: three boards and a memory stick on two buses, beside a
// SATA disk, a platform UART and a virtual terminal that are not on USB.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "drive/usb_topology.h"
#include "support/fake_sysfs.h"
#include "support/temp_dir.h"

namespace ovu {
namespace {

class UsbTopology : public ::testing::Test {
 protected:
  void SetUp() override {
    // A board running its firmware: a serial port, no drive.
    sys.usb_tty(sys.usb_device(1, "1.2", 0x2e8a, 0x000a, "E6614C311B4E8A2B"), "ttyACM0");
    // An RP2040 in its boot ROM behind the same hub, with a partition table.
    sys.usb_disk(sys.usb_device(1, "1.3", 0x2e8a, 0x0003, "RP2040SERIAL01"), "sdb", {"sdb1"});
    // An RP2350 in its boot ROM on another bus, the file system on the disk.
    sys.usb_disk(sys.usb_device(2, "1", 0x2e8a, 0x000f), "sdc", {});
    // Raspberry Pi's vendor ID on a drive that is not a boot ROM (a board's
    // own firmware showing a drive), and another vendor's memory stick.
    sys.usb_disk(sys.usb_device(1, "1.5", 0x2e8a, 0x1003), "sde", {"sde1"});
    sys.usb_disk(sys.usb_device(1, "1.4.1", 0x0781, 0x5567, "4C530001"), "sdd", {"sdd1", "sdd2"});
    // A second serial port deep behind two hubs.
    sys.usb_tty(sys.usb_device(3, "2.4.1", 0x2e8a, 0x000a), "ttyACM1");
    // Not on USB.
    sys.disk(sys.devices() / "pci0000:00" / "0000:00:17.0" / "ata1" / "host0" / "target0:0:0" /
                 "0:0:0:0",
             "sda", {"sda1"});
    sys.tty(sys.devices() / "platform" / "serial8250", "ttyS0");
    sys.virtual_tty("tty0");
  }

  testing::TempDir dir;
  testing::FakeSysfs sys{dir.path() / "sys"};
};

struct PathCase {
  const char* node;
  std::optional<std::string> usb_path;
};

TEST_F(UsbTopology, SerialPortsOnUsbHaveTheirDevicesPath) {
  for (const PathCase& c :
       {PathCase{"/dev/ttyACM0", "1-1.2"}, PathCase{"/dev/ttyACM1", "3-2.4.1"},
        PathCase{"/dev/ttyS0", std::nullopt}, PathCase{"/dev/tty0", std::nullopt},
        PathCase{"/dev/ttyACM7", std::nullopt}, PathCase{"/dev/sdb1", std::nullopt}}) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(usb_path_of_serial_port(c.node, sys.root()), c.usb_path);
  }
}

TEST_F(UsbTopology, DisksAndPartitionsOnUsbHaveTheirDevicesPath) {
  for (const PathCase& c :
       {PathCase{"/dev/sdb", "1-1.3"}, PathCase{"/dev/sdb1", "1-1.3"}, PathCase{"/dev/sdc", "2-1"},
        PathCase{"/dev/sdd2", "1-1.4.1"}, PathCase{"/dev/sda", std::nullopt},
        PathCase{"/dev/sda1", std::nullopt}, PathCase{"/dev/sdz", std::nullopt},
        PathCase{"/dev/ttyACM0", std::nullopt}}) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(usb_path_of_block_device(c.node, sys.root()), c.usb_path);
  }
}

TEST_F(UsbTopology, BootRomDrivesAreListedWithTheirNodePathAndSerial) {
  const std::vector<UsbBlockDevice> found = bootrom_block_devices(sys.root());
  using Row = std::tuple<std::string, std::string, std::uint16_t, std::uint16_t,
                         std::optional<std::string>>;
  std::vector<Row> rows;
  for (const UsbBlockDevice& d : found) {
    rows.emplace_back(d.device, d.usb_path, d.vid, d.pid, d.serial);
  }
  EXPECT_EQ(rows, (std::vector<Row>{{"/dev/sdb1", "1-1.3", 0x2e8a, 0x0003, "RP2040SERIAL01"},
                                    {"/dev/sdc", "2-1", 0x2e8a, 0x000f, std::nullopt}}));
}

TEST(UsbTopologyWithoutSysfs, KnowsNothing) {
  const testing::TempDir dir;
  const std::string missing = testing::utf8_text(dir.path() / "no-sys");
  EXPECT_EQ(usb_path_of_serial_port("/dev/ttyACM0", missing), std::nullopt);
  EXPECT_EQ(usb_path_of_block_device("/dev/sdb1", missing), std::nullopt);
  EXPECT_TRUE(bootrom_block_devices(missing).empty());
}

}  // namespace
}  // namespace ovu
