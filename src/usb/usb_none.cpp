// Built without libusb: no devices, and every open says why.
#include "usb/usb_facility.h"

namespace ovu {
namespace {

class NoUsb : public UsbFacility {
 public:
  std::vector<UsbDeviceInfo> list_devices(std::optional<std::uint16_t>) override { return {}; }
  std::unique_ptr<UsbDevice> open(const UsbDeviceInfo&, UsbError& error) override {
    error = UsbError::not_built;
    return nullptr;
  }
};

}  // namespace

bool usb_built_in() {
  return false;
}

UsbFacility& system_usb() {
  static NoUsb none;
  return none;
}

std::unique_ptr<UsbFacility> make_libusb_facility() {
  return std::make_unique<NoUsb>();
}

}  // namespace ovu
