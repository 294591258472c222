#pragma once

// The seam between the USB code and the USB stack: list devices, open one,
// claim an interface, move bytes. usb_libusb.cpp is the one implementation
// (libusb on every system); tests put a simulated device behind it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ovu {

struct UsbEndpoint {
  std::uint8_t address = 0;     // bit 7 set: IN
  std::uint8_t attributes = 0;  // bits 0-1: 2 = bulk
  std::uint16_t max_packet = 0;

  bool is_in() const { return (address & 0x80) != 0; }
  bool is_bulk() const { return (attributes & 0x03) == 2; }
};

struct UsbInterface {
  std::uint8_t number = 0;
  std::uint8_t alternate = 0;
  std::uint8_t interface_class = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::vector<UsbEndpoint> endpoints;
};

struct UsbDeviceInfo {
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> port_path;  // hub ports from the root, as numbers
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::string serial;                    // empty when the device has none or could not be opened
  std::vector<UsbInterface> interfaces;  // of the active configuration
  // Whatever the implementation needs to open this device again.
  std::uint64_t handle = 0;
};

// "{bus}-{port.path}" as Linux names the device in sysfs: "1-1.2"; "1-0"
// for a root hub.
std::string usb_location(std::uint8_t bus, const std::vector<std::uint8_t>& port_path);

enum class UsbError {
  none,
  timeout,
  stall,          // the endpoint halted (the device refused)
  gone,           // the device was disconnected
  busy,           // the interface is claimed by another program or driver
  access,         // no permission to open the device
  not_supported,  // no driver for the interface (Windows: no WinUSB)
  no_winusb,      // Windows: the RP2040 boot ROM's interface has no WinUSB driver
  not_built,      // built without libusb
  overflow,
  other,
};

// A human text for a failed transfer or claim, lower case, no full stop.
std::string usb_error_text(UsbError error);

// What "no driver for the interface" means on Windows for this device: the
// RP2040's boot ROM does not describe itself to Windows (no Microsoft OS
// descriptors), so Windows binds no WinUSB driver to its PICOBOOT interface
// unless the user installs one; the RP2350's does, and gets WinUSB by itself.
UsbError windows_missing_driver(std::uint16_t vid, std::uint16_t pid);

struct UsbTransfer {
  UsbError error = UsbError::none;
  std::size_t length = 0;  // bytes moved, also when it failed part-way

  bool ok() const { return error == UsbError::none; }
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual UsbError claim(std::uint8_t interface_number) = 0;
  virtual void release(std::uint8_t interface_number) = 0;
  // An empty span sends (or waits for) a zero-length packet.
  virtual UsbTransfer bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                               unsigned timeout_ms) = 0;
  virtual UsbTransfer bulk_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                              unsigned timeout_ms) = 0;
  // Direction from bit 7 of request_type; `data` is sent or filled.
  virtual UsbTransfer control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                              std::uint16_t index, std::span<std::uint8_t> data,
                              unsigned timeout_ms) = 0;
  virtual UsbError clear_halt(std::uint8_t endpoint) = 0;
};

class UsbFacility {
 public:
  virtual ~UsbFacility() = default;
  // Devices of this vendor only (all when absent); serial strings are read
  // for the listed ones only, since that opens them.
  virtual std::vector<UsbDeviceInfo> list_devices(std::optional<std::uint16_t> vendor) = 0;
  // Null with the reason in `error` when the device cannot be opened.
  virtual std::unique_ptr<UsbDevice> open(const UsbDeviceInfo& device, UsbError& error) = 0;
};

// Whether this build has a USB stack; without one, system_usb() lists nothing
// and every open fails with UsbError::not_built.
bool usb_built_in();
// The process-wide libusb context (or the stub).
UsbFacility& system_usb();
// A fresh libusb context (or stub), for tests that set up devices first.
std::unique_ptr<UsbFacility> make_libusb_facility();

}  // namespace ovu
