// Which boot ROM lacks a driver on Windows, and what the user is told.
#include <gtest/gtest.h>

#include "usb/usb_facility.h"

namespace ovu {
namespace {

TEST(WindowsDriver, OnlyTheRp2040BootRomIsSaidToNeedWinUsb) {
  const struct {
    std::uint16_t vid, pid;
    UsbError expected;
  } cases[] = {
      {0x2e8a, 0x0003, UsbError::no_winusb},      // RP2040 boot ROM
      {0x2e8a, 0x000f, UsbError::not_supported},  // RP2350 boot ROM: WinUSB by itself
      {0x2e8a, 0x000a, UsbError::not_supported},  // a Pico running its firmware
      {0x1234, 0x0003, UsbError::not_supported},  // another vendor's 0003
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vid << ":" << c.pid);
    EXPECT_EQ(windows_missing_driver(c.vid, c.pid), c.expected);
  }
  EXPECT_EQ(usb_error_text(UsbError::no_winusb),
            "the RP2040 bootloader's USB interface has no WinUSB driver on this computer");
}

}  // namespace
}  // namespace ovu
