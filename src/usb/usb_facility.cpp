#include "usb/usb_facility.h"

namespace ovu {

std::string usb_location(std::uint8_t bus, const std::vector<std::uint8_t>& port_path) {
  std::string text = std::to_string(bus) + "-";
  if (port_path.empty()) {
    return text + "0";
  }
  for (std::size_t i = 0; i < port_path.size(); ++i) {
    if (i > 0) {
      text += '.';
    }
    text += std::to_string(port_path[i]);
  }
  return text;
}

UsbError windows_missing_driver(std::uint16_t vid, std::uint16_t pid) {
  constexpr std::uint16_t RASPBERRY_PI = 0x2e8a;
  constexpr std::uint16_t RP2040_BOOT_ROM = 0x0003;
  return vid == RASPBERRY_PI && pid == RP2040_BOOT_ROM ? UsbError::no_winusb
                                                       : UsbError::not_supported;
}

std::string usb_error_text(UsbError error) {
  switch (error) {
    case UsbError::none:
      return "no error";
    case UsbError::timeout:
      return "USB transfer timed out";
    case UsbError::stall:
      return "the device refused the request";
    case UsbError::gone:
      return "the device was disconnected";
    case UsbError::busy:
      return "the interface is busy (used by another program or driver)";
    case UsbError::access:
      return "no permission to open the USB device";
    case UsbError::not_supported:
      return "no driver for the interface";
    case UsbError::no_winusb:
      return "the RP2040 bootloader's USB interface has no WinUSB driver on this computer";
    case UsbError::not_built:
      return "USB support is not built in";
    case UsbError::overflow:
      return "the device sent more data than asked for";
    case UsbError::other:
      break;
  }
  return "USB transfer failed";
}

}  // namespace ovu
