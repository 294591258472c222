#pragma once

// usbdevfs as the kernel offers it, for the real libusb under umockdev: a
// handler that answers a device node's ioctls from a simulated device, and
// the sysfs record that lists the device. No USB hardware here, so only the
// device is simulated. The process must run under the umockdev preload; the
// testbed answers ioctls on a worker thread of its own, so a process that
// attaches handlers in-process need not iterate a main context.

#include <glib.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/sim_boot_rom.h"
#include "usb/usb_facility.h"

namespace ovu::testing {

// What a simulated device does with transfers; either simulator behind it.
struct Served {
  std::function<UsbError(std::uint8_t)> claim;
  std::function<UsbTransfer(std::uint8_t, std::span<const std::uint8_t>)> out;
  std::function<UsbTransfer(std::uint8_t, std::span<std::uint8_t>)> in;
  std::function<UsbTransfer(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                            std::span<std::uint8_t>)>
      control;
  std::function<bool()> gone;
};

// usbdevfs as the kernel offers it, over a Served device. URBs complete when
// submitted; one the device never answers stays in flight until libusb
// discards it at its time-out.
class UsbdevfsHandler {
 public:
  explicit UsbdevfsHandler(Served served) : _served(std::move(served)) {
    _base = umockdev_ioctl_base_new();
    g_signal_connect(_base, "handle-ioctl", G_CALLBACK(&UsbdevfsHandler::on_ioctl), this);
  }
  ~UsbdevfsHandler() {
    for (UMockdevIoctlData* urb : _flying) {
      g_object_unref(urb);
    }
    for (UMockdevIoctlData* urb : _done) {
      g_object_unref(urb);
    }
    g_object_unref(_base);
  }
  UMockdevIoctlBase* base() { return _base; }

 private:
  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<UsbdevfsHandler*>(self)->handle(client);
  }

  gboolean handle(UMockdevIoctlClient* client) {
    std::lock_guard lock(_mutex);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        g_autoptr(UMockdevIoctlData) caps = umockdev_ioctl_data_resolve(arg, 0, 4, nullptr);
        const guint32 value = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_ZERO_PACKET |
                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(caps->data, &value, 4);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE: {
        g_autoptr(UMockdevIoctlData) number = umockdev_ioctl_data_resolve(arg, 0, 4, nullptr);
        unsigned value = 0;
        std::memcpy(&value, number->data, 4);
        const UsbError error = _served.claim(static_cast<std::uint8_t>(value));
        umockdev_ioctl_client_complete(client, error == UsbError::none ? 0 : -1, errno_of(error));
        return TRUE;
      }
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
        umockdev_ioctl_client_complete(client, _served.gone() ? -1 : 0,
                                       _served.gone() ? ENODEV : 0);
        return TRUE;
      case USBDEVFS_SUBMITURB:
        submit(client, arg);
        return TRUE;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        if (_done.empty()) {
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
          return TRUE;
        }
        UMockdevIoctlData* urb = _done.front();
        _done.pop_front();
        g_autoptr(UMockdevIoctlData) slot =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        umockdev_ioctl_data_set_ptr(slot, 0, urb);
        g_object_unref(urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_DISCARDURB: {
        const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
        const auto it = std::find_if(_flying.begin(), _flying.end(), [&](UMockdevIoctlData* u) {
          return u->client_addr == address;
        });
        if (it == _flying.end()) {
          umockdev_ioctl_client_complete(client, -1, EINVAL);
          return TRUE;
        }
        reinterpret_cast<usbdevfs_urb*>((*it)->data)->status = -ENOENT;
        _done.push_back(*it);
        _flying.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  static int errno_of(UsbError error) {
    switch (error) {
      case UsbError::none:
        return 0;
      case UsbError::busy:
        return EBUSY;
      case UsbError::access:
        return EACCES;
      case UsbError::gone:
        return ENODEV;
      case UsbError::stall:
        return EPIPE;
      default:
        return EIO;
    }
  }

  void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urb_data =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    const bool was_gone = _served.gone();
    g_autoptr(UMockdevIoctlData) buffer =
        urb->buffer_length > 0
            ? umockdev_ioctl_data_resolve(urb_data, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                          static_cast<gsize>(urb->buffer_length), nullptr)
            : nullptr;
    std::span<std::uint8_t> bytes;
    if (buffer) {
      bytes = {buffer->data, static_cast<std::size_t>(buffer->data_len)};
    }
    UsbTransfer done;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      const std::uint8_t* setup = bytes.data();
      done =
          _served.control(setup[0], setup[1], static_cast<std::uint16_t>(setup[2] | setup[3] << 8),
                          static_cast<std::uint16_t>(setup[4] | setup[5] << 8),
                          bytes.subspan(8, static_cast<std::size_t>(setup[6] | setup[7] << 8)));
    } else if (urb->endpoint & 0x80) {
      done = _served.in(urb->endpoint, bytes);
    } else {
      done = _served.out(urb->endpoint, bytes);
    }
    if (was_gone) {
      g_object_unref(urb_data);
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    if (done.error == UsbError::timeout) {
      _flying.push_back(urb_data);  // never answered
      return;
    }
    urb->actual_length = static_cast<int>(done.length);
    urb->status = done.error == UsbError::none    ? 0
                  : done.error == UsbError::stall ? -EPIPE
                  : done.error == UsbError::gone  ? -ESHUTDOWN
                                                  : -EPROTO;
    _done.push_back(urb_data);
  }

  Served _served;
  UMockdevIoctlBase* _base = nullptr;
  std::mutex _mutex;
  std::deque<UMockdevIoctlData*> _flying, _done;
};

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

inline std::string sysfs_name(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
  return ports.empty() ? "usb" + std::to_string(bus) : usb_location(bus, ports);
}

// A hub's descriptors: class 9 with its interrupt endpoint.
inline std::vector<std::uint8_t> hub_descriptors() {
  return {18, 1, 0x00, 0x02, 9, 0,  1, 64, 0x6B, 0x1D, 0x02, 0x00, 0x00, 0x01, 0,
          0,  0, 1,    9,    2, 25, 0, 1,  1,    0,    0xE0, 0,    9,    4,    0,
          0,  1, 9,    0,    0, 0,  7, 5,  0x81, 3,    4,    0,    12};
}

// Answers from a boot ROM; its knobs (claim_error, gone, ...) act as set.
inline Served served_by(SimBootRom& rom) {
  return Served{
      [&rom](std::uint8_t n) { return rom.claim(n); },
      [&rom](std::uint8_t ep, std::span<const std::uint8_t> d) { return rom.bulk_out(ep, d); },
      [&rom](std::uint8_t ep, std::span<std::uint8_t> d) { return rom.bulk_in(ep, d); },
      [&rom](std::uint8_t t, std::uint8_t r, std::uint16_t v, std::uint16_t i,
             std::span<std::uint8_t> d) { return rom.control(t, r, v, i, d); },
      [&rom] { return rom.gone; }};
}

// The sysfs path of a device under the simulated host controller.
inline std::string usb_sysfs_path(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
  std::string path = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus);
  for (std::size_t depth = 1; depth <= ports.size(); ++depth) {
    path += "/" + sysfs_name(bus, {ports.begin(), ports.begin() + depth});
  }
  return path;
}

// "bus/usb/001/007": the device node, below /dev.
inline std::string usb_node(std::uint8_t bus, std::uint8_t address) {
  char node[32];
  std::snprintf(node, sizeof node, "bus/usb/%03u/%03u", bus, address);
  return node;
}

// The umockdev record of a USB device with these descriptors.
inline std::string usb_device_record(std::uint8_t bus, const std::vector<std::uint8_t>& ports,
                                     std::uint8_t address,
                                     const std::vector<std::uint8_t>& descriptors) {
  const std::string node = usb_node(bus, address);
  return "P: " + usb_sysfs_path(bus, ports).substr(4) + "\nN: " + node +
         "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + "E: DEVNAME=/dev/" + node +
         "\nE: BUSNUM=" + std::to_string(bus) + "\nE: DEVNUM=" + std::to_string(address) +
         "\nA: busnum=" + std::to_string(bus) + "\\n\nA: devnum=" + std::to_string(address) +
         "\\n\nA: bConfigurationValue=1\\n\nA: speed=12\\n\nH: descriptors=" + hex(descriptors) +
         "\n";
}

}  // namespace ovu::testing
