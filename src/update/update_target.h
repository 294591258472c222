#pragma once

#include <QString>
#include <string>

#include "device/ports.h"
#include "firmware/chips.h"

namespace ovu {

// A bootloader that is already waiting, found as its drive.
struct BootloaderEntry {
  std::string mount;   // the drive's mount path (with separator); empty: not mounted
  std::string device;  // its block device, where known
  BootloaderInfo info;
  std::string usb_path;   // where it sits on USB ("1-1.2"), where known
  QString serial_number;  // the boot ROM's USB serial number, where known

  bool operator==(const BootloaderEntry&) const = default;
};

// The board an update is for: one running its firmware on a serial port
// (read, touched, and waited for), or one already in its bootloader.
struct UpdateTarget {
  enum class Kind { serial_port, bootloader };
  Kind kind = Kind::serial_port;
  PortInfo port;               // serial_port
  BootloaderEntry bootloader;  // bootloader
  std::string usb_path;        // the port's USB path, where known

  static UpdateTarget on_port(PortInfo port, std::string usb_path = {}) {
    UpdateTarget target;
    target.port = std::move(port);
    target.usb_path = std::move(usb_path);
    return target;
  }
  static UpdateTarget in_bootloader(BootloaderEntry entry) {
    UpdateTarget target;
    target.kind = Kind::bootloader;
    target.usb_path = entry.usb_path;
    target.bootloader = std::move(entry);
    return target;
  }

  // A port to read the version from and to touch.
  bool has_port() const { return kind == Kind::serial_port; }
  const QString& serial_number() const {
    return has_port() ? port.serial_number : bootloader.serial_number;
  }

  bool operator==(const UpdateTarget&) const = default;
};

}  // namespace ovu
