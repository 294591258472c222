#include "usb/boot_rom.h"

#include "usb/picoboot.h"

namespace ovu {
namespace {

constexpr std::uint8_t kClassInterfaceOut = 0x21;  // class | interface | host to device
constexpr std::uint8_t kResetRequestBootsel = 0x01;
constexpr unsigned kResetTimeoutMs = 1000;

}  // namespace

std::vector<BootRom> list_boot_roms(UsbFacility& usb) {
  std::vector<BootRom> found;
  for (UsbDeviceInfo& device : usb.list_devices(RASPBERRY_PI_VID)) {
    if (device.vid != RASPBERRY_PI_VID ||
        (device.pid != RP2040_BOOT_ROM_PID && device.pid != RP2350_BOOT_ROM_PID)) {
      continue;
    }
    BootRom rom;
    rom.location = usb_location(device.bus, device.port_path);
    rom.bus = device.bus;
    rom.port_path = device.port_path;
    rom.vid = device.vid;
    rom.pid = device.pid;
    rom.chip = device.pid == RP2350_BOOT_ROM_PID ? Chip::rp2350 : Chip::rp2040;
    rom.serial = device.serial;
    rom.has_picoboot = find_picoboot_interface(device.interfaces).has_value();
    rom.device = std::move(device);
    found.push_back(std::move(rom));
  }
  return found;
}

std::vector<ResetInterface> list_reset_interfaces(UsbFacility& usb) {
  std::vector<ResetInterface> found;
  for (UsbDeviceInfo& device : usb.list_devices(RASPBERRY_PI_VID)) {
    if (device.vid != RASPBERRY_PI_VID) {
      continue;
    }
    for (const UsbInterface& interface : device.interfaces) {
      if (interface.interface_class == 0xFF && interface.subclass == 0 && interface.protocol == 1 &&
          interface.endpoints.empty()) {
        found.push_back(
            {usb_location(device.bus, device.port_path), device.serial, interface.number, device});
        break;
      }
    }
  }
  return found;
}

std::string request_bootsel(UsbFacility& usb, const ResetInterface& board) {
  UsbError error = UsbError::none;
  const auto device = usb.open(board.device, error);
  if (!device) {
    return usb_error_text(error);
  }
  // wValue 0: no interface of the boot ROM disabled.
  const UsbTransfer sent = device->control(kClassInterfaceOut, kResetRequestBootsel, 0,
                                           board.interface_number, {}, kResetTimeoutMs);
  if (sent.ok() || sent.error == UsbError::gone || sent.error == UsbError::timeout ||
      sent.error == UsbError::other) {
    return {};
  }
  return usb_error_text(sent.error);
}

}  // namespace ovu
