// The real libusb, through usb_libusb.cpp, against the simulated boot ROM:
// umockdev serves libusb's sysfs and device nodes in this process (the
// preload is linked in), and a handler answers the usbdevfs ioctls from the
// simulator. No USB hardware here, so only the device is simulated.
#include <memory>

#include <gtest/gtest.h>

#include "support/sim_boot_rom.h"
#include "support/umockdev_usbdevfs.h"
#include "support/usb_images.h"
#include "usb/boot_rom.h"
#include "usb/usb_facility.h"
#include "usb/usb_flash.h"

namespace ovu {
namespace {

using testing::hub_descriptors;
using testing::make_uf2_ranges;
using testing::Served;
using testing::SimBootRom;
using testing::SimSerialBoard;
using testing::UsbdevfsHandler;
using Kind = UsbFlashResult::Kind;

constexpr std::uint32_t kFlash = 0x10000000;

class UmockdevUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    _testbed = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment()) << "the umockdev preload is not linked in";
    add_device(1, {}, 1, hub_descriptors(), nullptr);
    add_device(1, {1}, 2, hub_descriptors(), nullptr);
  }
  void TearDown() override {
    _usb.reset();
    g_object_unref(_testbed);
    _handlers.clear();
  }

  void add_device(std::uint8_t bus, const std::vector<std::uint8_t>& ports, std::uint8_t address,
                  const std::vector<std::uint8_t>& descriptors, UsbdevfsHandler* handler) {
    if (handler) {
      ASSERT_TRUE(umockdev_testbed_attach_ioctl(
          _testbed, ("/dev/" + testing::usb_node(bus, address)).c_str(), handler->base(), nullptr));
    }
    const std::string record = testing::usb_device_record(bus, ports, address, descriptors);
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(_testbed, record.c_str(), &error))
        << (error ? error->message : "");
  }

  void plug(SimBootRom& rom) {
    _handlers.push_back(std::make_unique<UsbdevfsHandler>(testing::served_by(rom)));
    add_device(rom.bus, rom.port_path, rom.address, rom.descriptors(), _handlers.back().get());
  }
  void plug(SimSerialBoard& board) {
    _handlers.push_back(std::make_unique<UsbdevfsHandler>(
        Served{[](std::uint8_t) { return UsbError::none; },
               [](std::uint8_t, std::span<const std::uint8_t>) {
                 return UsbTransfer{UsbError::timeout, 0};
               },
               [](std::uint8_t, std::span<std::uint8_t>) {
                 return UsbTransfer{UsbError::timeout, 0};
               },
               [&board](std::uint8_t t, std::uint8_t r, std::uint16_t v, std::uint16_t i,
                        std::span<std::uint8_t> d) { return board.control(t, r, v, i, d); },
               [] { return false; }}));
    add_device(board.bus, board.port_path, board.address, board.descriptors(),
               _handlers.back().get());
  }

  // The libusb context starts after the devices are in place.
  UsbFacility& usb() {
    if (!_usb) {
      _usb = make_libusb_facility();
    }
    return *_usb;
  }

  BootRom only_rom() {
    const auto roms = list_boot_roms(usb());
    EXPECT_EQ(roms.size(), 1u);
    return roms.empty() ? BootRom{} : roms[0];
  }

  UMockdevTestbed* _testbed = nullptr;
  std::vector<std::unique_ptr<UsbdevfsHandler>> _handlers;
  std::unique_ptr<UsbFacility> _usb;
};

const std::set<std::uint32_t> kRp2040{RP2040_FAMILY_ID};

TEST_F(UmockdevUsb, ListsTheBootRomWithLocationPidAndSerial) {
  SimBootRom rom(Chip::rp2040);
  plug(rom);
  const BootRom found = only_rom();
  EXPECT_EQ(found.location, "1-1.2");
  EXPECT_EQ(found.pid, 0x0003);
  EXPECT_EQ(found.chip, Chip::rp2040);
  EXPECT_EQ(found.serial, "E6614C311B4A8F21");
  EXPECT_TRUE(found.has_picoboot);
}

TEST_F(UmockdevUsb, WritesReadsBackAndReboots) {
  SimBootRom rom(Chip::rp2040);
  plug(rom);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {{kFlash, 0x11000},
                                                                       {kFlash + 0x30000, 0x300}};
  const auto result =
      flash_over_usb(usb(), only_rom(), make_uf2_ranges(RP2040_FAMILY_ID, ranges), kRp2040);
  ASSERT_EQ(result.kind, Kind::ok) << result.reason;
  EXPECT_EQ(result.bytes_written, 0x11300u);
  for (const auto& [address, size] : ranges) {
    for (std::uint32_t at = address; at < address + size; at += 97) {
      ASSERT_EQ(rom.flash_at(at), testing::image_byte(at)) << std::hex << at;
    }
  }
  EXPECT_EQ(rom.flash_at(kFlash + 0x11000), 0xFF);
  ASSERT_TRUE(rom.reboot.has_value());
  EXPECT_EQ(rom.reboot->id, 0x02);
}

TEST_F(UmockdevUsb, ARewriteLeavesTheSectorsThatMatch) {
  SimBootRom rom(Chip::rp2040);
  plug(rom);
  const std::string image = make_uf2_ranges(RP2040_FAMILY_ID, {{kFlash, 0x4000}});
  ASSERT_EQ(flash_over_usb(usb(), only_rom(), image, kRp2040).kind, Kind::ok);
  // One byte of the third sector no longer what the image puts there.
  rom.flash[0x2345] ^= 0x01;
  rom.erases.clear();
  const auto result = flash_over_usb(usb(), only_rom(), image, kRp2040);
  ASSERT_EQ(result.kind, Kind::ok) << result.reason;
  // That sector, and the first page's with it; the other two left.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> erased = {{kFlash, 0x1000},
                                                                       {kFlash + 0x2000, 0x1000}};
  EXPECT_EQ(rom.erases, erased);
  EXPECT_EQ(result.bytes_matched, 0x2000u);
  EXPECT_EQ(result.bytes_written, 0x2000u);
  EXPECT_EQ(rom.flash_at(kFlash + 0x2345), testing::image_byte(kFlash + 0x2345));
}

TEST_F(UmockdevUsb, AOneByteReadBackDifferenceFailsWithoutReboot) {
  SimBootRom rom(Chip::rp2040);
  rom.corrupt_read_at = kFlash + 0x2345;
  plug(rom);
  const auto result = flash_over_usb(
      usb(), only_rom(), make_uf2_ranges(RP2040_FAMILY_ID, {{kFlash, 0x4000}}), kRp2040);
  EXPECT_EQ(result.kind, Kind::verify_failed);
  EXPECT_EQ(result.address, kFlash + 0x2345);
  EXPECT_FALSE(rom.reboot.has_value());
}

TEST_F(UmockdevUsb, ABusyInterfaceIsUnavailable) {
  SimBootRom rom(Chip::rp2040);
  rom.claim_error = UsbError::busy;
  plug(rom);
  const auto result = flash_over_usb(usb(), only_rom(),
                                     make_uf2_ranges(RP2040_FAMILY_ID, {{kFlash, 0x100}}), kRp2040);
  EXPECT_EQ(result.kind, Kind::unavailable);
  EXPECT_EQ(result.reason, "the interface is busy (used by another program or driver)");
  EXPECT_TRUE(rom.commands.empty());
}

TEST_F(UmockdevUsb, TheDeviceGoingAwayMidWriteFails) {
  SimBootRom rom(Chip::rp2040);
  rom.vanish_after_written = 0x2800;
  plug(rom);
  const auto result = flash_over_usb(
      usb(), only_rom(), make_uf2_ranges(RP2040_FAMILY_ID, {{kFlash, 0x8000}}), kRp2040);
  EXPECT_EQ(result.kind, Kind::usb_failed);
  EXPECT_EQ(result.reason, "the device was disconnected");
  ASSERT_FALSE(rom.requests_while_gone.empty());
  EXPECT_EQ(rom.requests_while_gone.back(), 0x41);  // INTERFACE_RESET, attempted
}

TEST_F(UmockdevUsb, AnUnansweredAcknowledgementTimesOut) {
  SimBootRom rom(Chip::rp2040);
  rom.hang_on = 0x01;  // EXCLUSIVE_ACCESS
  plug(rom);
  const auto result = flash_over_usb(usb(), only_rom(),
                                     make_uf2_ranges(RP2040_FAMILY_ID, {{kFlash, 0x100}}), kRp2040);
  EXPECT_EQ(result.kind, Kind::usb_failed);
  EXPECT_EQ(result.reason, "USB transfer timed out");
  EXPECT_TRUE(rom.erases.empty());
}

TEST_F(UmockdevUsb, WritesAnRp2350) {
  SimBootRom rom(Chip::rp2350);
  // Old firmware there: an erase the chip ignored would leave it showing.
  std::fill_n(rom.flash.begin(), 0x2000, 0x00);
  plug(rom);
  const BootRom found = only_rom();
  EXPECT_EQ(found.pid, 0x000F);
  EXPECT_EQ(found.chip, Chip::rp2350);
  const std::set<std::uint32_t> families(RP2350_FAMILY_IDS.begin(), RP2350_FAMILY_IDS.end());
  const auto result = flash_over_usb(
      usb(), found, make_uf2_ranges(testing::RP2350_ARM_S_FAMILY, {{kFlash, 0x2000}}), families);
  ASSERT_EQ(result.kind, Kind::ok) << result.reason;
  EXPECT_EQ(rom.flash_at(kFlash + 0x1FFF), testing::image_byte(kFlash + 0x1FFF));
  ASSERT_TRUE(rom.reboot.has_value());
  EXPECT_EQ(rom.reboot->id, 0x0A);
}

TEST_F(UmockdevUsb, TheResetInterfaceSendsTheBoardToBootsel) {
  SimSerialBoard board;
  plug(board);
  const auto found = list_reset_interfaces(usb());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].location, "1-3");
  EXPECT_EQ(found[0].serial, "DE6250A4D3412B2C");
  EXPECT_EQ(request_bootsel(usb(), found[0]), "");
  EXPECT_TRUE(board.in_bootsel);
  ASSERT_FALSE(board.requests.empty());
  EXPECT_EQ(board.requests.back().type, 0x21);
  EXPECT_EQ(board.requests.back().index, 2);
}

}  // namespace
}  // namespace ovu
