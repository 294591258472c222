// Systems without a USB topology reader yet: nothing is known, so callers
// fall back to what they can find without it.
#include "drive/usb_topology.h"

namespace ovu {

std::optional<std::string> usb_path_of_serial_port(const std::string&, const std::string&) {
  return std::nullopt;
}

std::optional<std::string> usb_path_of_block_device(const std::string&, const std::string&) {
  return std::nullopt;
}

std::optional<UsbIdentity> usb_identity_of_block_device(const std::string&, const std::string&) {
  return std::nullopt;
}

std::vector<UsbBlockDevice> bootrom_block_devices(const std::string&) {
  return {};
}

}  // namespace ovu
