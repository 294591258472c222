// The one file that talks to libusb: the same on Linux, Windows and macOS.
#include <libusb.h>

#include <mutex>

#include "usb/usb_facility.h"

namespace ovu {
namespace {

UsbError from_libusb(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return UsbError::none;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbError::timeout;
    case LIBUSB_ERROR_PIPE:
      return UsbError::stall;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return UsbError::gone;
    case LIBUSB_ERROR_BUSY:
      return UsbError::busy;
    case LIBUSB_ERROR_ACCESS:
      return UsbError::access;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return UsbError::not_supported;
    case LIBUSB_ERROR_OVERFLOW:
      return UsbError::overflow;
    default:
      return UsbError::other;
  }
}

// libusb on Windows answers NOT_SUPPORTED when an interface has no WinUSB
// (or libusbK) driver: for the RP2040's boot ROM that has a reason of its own.
UsbError open_or_claim_error(int code, const UsbDeviceInfo& device) {
#ifdef _WIN32
  if (code == LIBUSB_ERROR_NOT_SUPPORTED) {
    return windows_missing_driver(device.vid, device.pid);
  }
#else
  (void)device;
#endif
  return from_libusb(code);
}

UsbTransfer transfer_result(int code, int moved) {
  return {from_libusb(code), static_cast<std::size_t>(moved < 0 ? 0 : moved)};
}

class LibusbDevice : public UsbDevice {
 public:
  LibusbDevice(libusb_device_handle* handle, const UsbDeviceInfo& info)
      : _handle(handle), _info(info) {}
  ~LibusbDevice() override {
    for (const int number : _claimed) {
      libusb_release_interface(_handle, number);
    }
    libusb_close(_handle);
  }

  UsbError claim(std::uint8_t interface_number) override {
    const UsbError error =
        open_or_claim_error(libusb_claim_interface(_handle, interface_number), _info);
    if (error == UsbError::none) {
      _claimed.push_back(interface_number);
    }
    return error;
  }
  void release(std::uint8_t interface_number) override {
    std::erase(_claimed, interface_number);
    libusb_release_interface(_handle, interface_number);
  }
  UsbTransfer bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                       unsigned timeout_ms) override {
    int moved = 0;
    // libusb takes a non-const buffer for both directions; it does not write an OUT one.
    const int code = libusb_bulk_transfer(_handle, endpoint, const_cast<std::uint8_t*>(data.data()),
                                          static_cast<int>(data.size()), &moved, timeout_ms);
    return transfer_result(code, moved);
  }
  UsbTransfer bulk_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                      unsigned timeout_ms) override {
    int moved = 0;
    const int code = libusb_bulk_transfer(_handle, endpoint, buffer.data(),
                                          static_cast<int>(buffer.size()), &moved, timeout_ms);
    return transfer_result(code, moved);
  }
  UsbTransfer control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                      std::uint16_t index, std::span<std::uint8_t> data,
                      unsigned timeout_ms) override {
    const int code =
        libusb_control_transfer(_handle, request_type, request, value, index, data.data(),
                                static_cast<std::uint16_t>(data.size()), timeout_ms);
    return code < 0 ? transfer_result(code, 0) : transfer_result(0, code);
  }
  UsbError clear_halt(std::uint8_t endpoint) override {
    return from_libusb(libusb_clear_halt(_handle, endpoint));
  }

 private:
  libusb_device_handle* _handle;
  UsbDeviceInfo _info;
  std::vector<int> _claimed;
};

std::vector<UsbInterface> interfaces_of(libusb_device* device) {
  std::vector<UsbInterface> result;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0 &&
      libusb_get_config_descriptor(device, 0, &config) != 0) {
    return result;
  }
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& group = config->interface[i];
    for (int a = 0; a < group.num_altsetting; ++a) {
      const libusb_interface_descriptor& d = group.altsetting[a];
      UsbInterface interface {
        d.bInterfaceNumber, d.bAlternateSetting, d.bInterfaceClass, d.bInterfaceSubClass,
            d.bInterfaceProtocol, {}
      };
      for (int e = 0; e < d.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = d.endpoint[e];
        interface.endpoints.push_back({ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
      }
      result.push_back(std::move(interface));
    }
  }
  libusb_free_config_descriptor(config);
  return result;
}

class Libusb : public UsbFacility {
 public:
  Libusb() { _ready = libusb_init(&_context) == 0; }
  ~Libusb() override {
    if (_ready) {
      libusb_exit(_context);
    }
  }

  std::vector<UsbDeviceInfo> list_devices(std::optional<std::uint16_t> vendor) override {
    std::vector<UsbDeviceInfo> result;
    if (!_ready) {
      return result;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(_context, &list);
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device* device = list[i];
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
          (vendor && descriptor.idVendor != *vendor)) {
        continue;
      }
      UsbDeviceInfo info;
      info.bus = libusb_get_bus_number(device);
      std::uint8_t ports[8];
      const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
      info.port_path.assign(ports, ports + (depth > 0 ? depth : 0));
      info.vid = descriptor.idVendor;
      info.pid = descriptor.idProduct;
      info.interfaces = interfaces_of(device);
      info.handle = (std::uint64_t{info.bus} << 8) | libusb_get_device_address(device);
      libusb_device_handle* handle = nullptr;
      if (descriptor.iSerialNumber != 0 && libusb_open(device, &handle) == 0) {
        unsigned char text[128];
        const int length =
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
        if (length > 0) {
          info.serial.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
        }
        libusb_close(handle);
      }
      result.push_back(std::move(info));
    }
    if (count >= 0) {
      libusb_free_device_list(list, 1);
    }
    return result;
  }

  std::unique_ptr<UsbDevice> open(const UsbDeviceInfo& wanted, UsbError& error) override {
    error = UsbError::gone;
    if (!_ready) {
      error = UsbError::other;
      return nullptr;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(_context, &list);
    std::unique_ptr<UsbDevice> opened;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device* device = list[i];
      const std::uint64_t id =
          (std::uint64_t{libusb_get_bus_number(device)} << 8) | libusb_get_device_address(device);
      if (id != wanted.handle) {
        continue;
      }
      libusb_device_handle* handle = nullptr;
      const int code = libusb_open(device, &handle);
      error = open_or_claim_error(code, wanted);
      if (code == 0) {
        opened = std::make_unique<LibusbDevice>(handle, wanted);
      }
      break;
    }
    if (count >= 0) {
      libusb_free_device_list(list, 1);
    }
    return opened;
  }

 private:
  libusb_context* _context = nullptr;
  bool _ready = false;
};

}  // namespace

bool usb_built_in() {
  return true;
}

UsbFacility& system_usb() {
  static Libusb usb;
  return usb;
}

std::unique_ptr<UsbFacility> make_libusb_facility() {
  return std::make_unique<Libusb>();
}

}  // namespace ovu
