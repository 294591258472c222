#pragma once

// Finding RP2040/RP2350 boot ROMs on USB, and sending boards that run the
// SDK's USB serial firmware to theirs through its reset interface.

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/chips.h"
#include "usb/usb_facility.h"

namespace ovu {

constexpr std::uint16_t RASPBERRY_PI_VID = 0x2E8A;
constexpr std::uint16_t RP2040_BOOT_ROM_PID = 0x0003;
constexpr std::uint16_t RP2350_BOOT_ROM_PID = 0x000F;

struct BootRom {
  std::string location;  // "1-1.2", as sysfs names the device
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> port_path;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  Chip chip = Chip::rp2040;
  std::string serial;
  bool has_picoboot = false;  // false when the board's PICOBOOT interface is disabled
  UsbDeviceInfo device;
};

std::vector<BootRom> list_boot_roms(UsbFacility& usb);

// A board whose firmware has the reset interface (class 0xFF, subclass 0,
// protocol 1, no endpoints).
struct ResetInterface {
  std::string location;
  std::string serial;
  std::uint8_t interface_number = 0;
  UsbDeviceInfo device;
};

std::vector<ResetInterface> list_reset_interfaces(UsbFacility& usb);

// Sends the board to its bootloader with both boot ROM interfaces (drive and
// PICOBOOT) enabled. Empty on success, else why not. The board drops off the
// bus at once, so a lost reply counts as success.
std::string request_bootsel(UsbFacility& usb, const ResetInterface& board);

}  // namespace ovu
