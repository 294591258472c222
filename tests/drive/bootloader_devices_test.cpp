// Which bootloader drives are there, found by label link or by USB ID, and
// where they are mounted. udev's links and the mount table come from the
// fake platform, the USB tree from a sysfs tree made in a temporary folder.
#include "drive/bootloader_devices.h"

#include <gtest/gtest.h>

#include <tuple>

#include "support/fake_drive_platform.h"
#include "support/fake_sysfs.h"
#include "support/temp_dir.h"

namespace ovu {
namespace {

using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;

std::vector<Row> rows(const std::vector<BootloaderDevice>& devices) {
  std::vector<Row> result;
  for (const BootloaderDevice& d : devices) {
    result.emplace_back(d.device, d.usb_path, d.mountpoint);
  }
  return result;
}

class BootloaderDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.usb_disk(sys.usb_device(1, "1.3", 0x2e8a, 0x0003), "sdb", {"sdb1"});
    sys.usb_disk(sys.usb_device(1, "1.2", 0x2e8a, 0x000f), "sdc", {"sdc1"});
    sys.usb_disk(sys.usb_device(1, "1.4", 0x0781, 0x5567), "sdd", {"sdd1"});
    platform.paths.insert("/dev/disk/by-label");
    platform.mount("/dev/sda2", "/");
  }

  testing::TempDir dir;
  testing::FakeSysfs sys{dir.path() / "sys"};
  testing::FakeDrivePlatform platform;
};

TEST_F(BootloaderDevices, ByLabelAndByUsbIdEachOnceWithWhereTheyAreMounted) {
  platform.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
  platform.mount("/dev/sdb1", "/media/pi/RPI-RP2");
  // A labelled drive that is not on USB, e.g. a loop device, mounted with the
  // separator already there.
  platform.link("/dev/disk/by-label/RP2350", "/dev/loop3");
  platform.mount("/dev/loop3", "/mnt/rp2350/");
  // A label that is not a target label, on a drive that is not a boot ROM.
  platform.link("/dev/disk/by-label/STICK", "/dev/sdd1");
  platform.mount("/dev/sdd1", "/media/pi/STICK");

  EXPECT_EQ(rows(bootloader_block_devices(platform, sys.root())),
            (std::vector<Row>{{"/dev/sdb1", "1-1.3", "/media/pi/RPI-RP2/"},
                              {"/dev/loop3", std::nullopt, "/mnt/rp2350/"},
                              {"/dev/sdc1", "1-1.2", std::nullopt}}));
}

TEST_F(BootloaderDevices, UsbIdNamesTheDriveWhenUdevMadeNoLinks) {
  platform.paths.erase("/dev/disk/by-label");
  platform.mount("/dev/sdc1", "/run/media/sdc1");

  EXPECT_EQ(rows(bootloader_block_devices(platform, sys.root())),
            (std::vector<Row>{{"/dev/sdb1", "1-1.3", std::nullopt},
                              {"/dev/sdc1", "1-1.2", "/run/media/sdc1/"}}));
}

TEST_F(BootloaderDevices, AFailingMountTableReachesTheCaller) {
  platform.failing_listings = 1;
  EXPECT_THROW(bootloader_block_devices(platform, sys.root()), DriveError);
}

TEST_F(BootloaderDevices, OtherSystemsHaveNone) {
  for (const char* system : {"Windows", "Darwin"}) {
    SCOPED_TRACE(system);
    testing::FakeDrivePlatform other(system);
    other.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
    other.mount("/dev/sdb1", "/Volumes/RPI-RP2");
    EXPECT_TRUE(bootloader_block_devices(other, sys.root()).empty());
  }
}

}  // namespace
}  // namespace ovu
