#pragma once

// Where boards sit on the USB bus, read from the kernel's device tree
// (sysfs). The USB path names one port of one hub chain, so a board keeps it
// while it reboots from its firmware (a serial port) into its boot ROM (a
// mass-storage drive) and back: that is how the two are tied together.
//
// Linux only; on other systems every query answers absent or nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovu {

// The boot ROMs' USB mass-storage identity: Raspberry Pi's vendor ID and the
// product IDs of the RP2040 (0x0003) and RP2350 (0x000F) boot ROMs.
inline constexpr std::uint16_t BOOTROM_USB_VID = 0x2E8A;
extern const std::array<std::uint16_t, 2> BOOTROM_USB_PIDS;

// The folder sysfs is mounted on; tests pass a tree of their own making.
inline constexpr const char* SYSFS_ROOT = "/sys";

// A boot ROM's drive as the kernel lists it.
struct UsbBlockDevice {
  std::string device;    // the node: the partition (/dev/sdb1) if there is one, else the disk
  std::string usb_path;  // "{bus}-{port path}", e.g. "1-1.2", as libusb gives it
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial;  // the USB serial number, absent when the device has none
};

// The USB path of the device a serial port belongs to (/dev/ttyACM0 ->
// "1-1.2"); absent when the port is unknown or not on USB.
std::optional<std::string> usb_path_of_serial_port(const std::string& port,
                                                   const std::string& sysfs = SYSFS_ROOT);

// The USB path of the device a disk or partition belongs to (/dev/sdb or
// /dev/sdb1 -> "1-1.3"); absent when the device is unknown or not on USB.
// The node is looked up by its name, so pass the real path, not a link.
std::optional<std::string> usb_path_of_block_device(const std::string& device,
                                                    const std::string& sysfs = SYSFS_ROOT);

// The USB device a disk or partition belongs to: where it sits and its IDs.
struct UsbIdentity {
  std::string usb_path;  // "1-1.3"
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
};
// Absent when the device is unknown or not on USB. Pass the real path.
std::optional<UsbIdentity> usb_identity_of_block_device(const std::string& device,
                                                        const std::string& sysfs = SYSFS_ROOT);
bool is_boot_rom_id(std::uint16_t vid, std::uint16_t pid);

// The boot ROM drives present (BOOTROM_USB_VID with one of
// BOOTROM_USB_PIDS), ordered by device node. Nothing when sysfs cannot be
// read.
std::vector<UsbBlockDevice> bootrom_block_devices(const std::string& sysfs = SYSFS_ROOT);

}  // namespace ovu
