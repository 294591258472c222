#pragma once

// A sysfs tree of our own making, shaped like the kernel's: device folders
// under devices/, reached through relative links under class/. Stands in for
// the USB boards this machine does not have.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ovu::testing {

class FakeSysfs {
 public:
  explicit FakeSysfs(std::filesystem::path root) : _root(std::move(root)) {
    std::filesystem::create_directories(_root / "class" / "tty");
    std::filesystem::create_directories(_root / "class" / "block");
  }

  std::string root() const { return utf8_text(_root); }

  // The USB device "{bus}-{port_path}" ("1-1.2") under its root hub, with
  // every hub between them: each hub is a USB device of its own, so a walk
  // that goes past the board finds the wrong one.
  std::filesystem::path usb_device(int bus, const std::string& port_path, std::uint16_t vid,
                                   std::uint16_t pid,
                                   std::optional<std::string> serial = std::nullopt) {
    const std::string b = std::to_string(bus);
    std::filesystem::path dir = _root / "devices" / "pci0000:00" / "0000:00:14.0" / ("usb" + b);
    write_usb_attributes(dir, b, "0", 0x1d6b, 0x0002, std::nullopt);
    for (std::size_t cut = port_path.find('.'); cut != std::string::npos;
         cut = port_path.find('.', cut + 1)) {
      const std::string hub = port_path.substr(0, cut);
      dir /= b + "-" + hub;
      write_usb_attributes(dir, b, hub, 0x05e3, 0x0608, std::nullopt);
    }
    dir /= b + "-" + port_path;
    write_usb_attributes(dir, b, port_path, vid, pid, std::move(serial));
    return dir;
  }

  // A serial port on the device's first interface.
  void usb_tty(const std::filesystem::path& usb, const std::string& name) {
    const auto interface = usb / (usb.filename().string() + ":1.0");
    write(interface / "bInterfaceClass", "02");
    tty(interface, name);
  }

  // A serial port under any device folder (a platform UART).
  void tty(const std::filesystem::path& parent, const std::string& name) {
    const auto node = parent / "tty" / name;
    write(node / "dev", "166:0");
    std::filesystem::create_directory_symlink(std::filesystem::relative(parent, node),
                                              node / "device");
    link_class("tty", node);
  }

  // A terminal that belongs to no device (tty0).
  void virtual_tty(const std::string& name) {
    const auto node = _root / "devices" / "virtual" / "tty" / name;
    write(node / "dev", "4:0");
    link_class("tty", node);
  }

  // A SCSI disk on the device's mass-storage interface, with its partitions.
  void usb_disk(const std::filesystem::path& usb, const std::string& disk,
                const std::vector<std::string>& partitions) {
    const auto interface = usb / (usb.filename().string() + ":1.0");
    write(interface / "bInterfaceClass", "08");
    this->disk(interface / "host3" / "target3:0:0" / "3:0:0:0", disk, partitions);
  }

  // A disk under any device folder (a SATA controller).
  void disk(const std::filesystem::path& parent, const std::string& disk,
            const std::vector<std::string>& partitions) {
    const auto node = parent / "block" / disk;
    write(node / "size", "262144");
    link_class("block", node);
    for (std::size_t i = 0; i < partitions.size(); ++i) {
      write(node / partitions[i] / "partition", std::to_string(i + 1));
      link_class("block", node / partitions[i]);
    }
  }

  std::filesystem::path devices() const { return _root / "devices"; }

 private:
  static void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    write_file(file, text + "\n");
  }

  static std::string hex4(std::uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
  }

  static void write_usb_attributes(const std::filesystem::path& dir, const std::string& bus,
                                   const std::string& devpath, std::uint16_t vid, std::uint16_t pid,
                                   std::optional<std::string> serial) {
    write(dir / "idVendor", hex4(vid));
    write(dir / "idProduct", hex4(pid));
    write(dir / "busnum", bus);
    write(dir / "devpath", devpath);
    if (serial) {
      write(dir / "serial", *serial);
    }
  }

  void link_class(const std::string& cls, const std::filesystem::path& node) {
    const auto link = _root / "class" / cls / node.filename();
    std::filesystem::create_directory_symlink(std::filesystem::relative(node, link.parent_path()),
                                              link);
  }

  std::filesystem::path _root;
};

}  // namespace ovu::testing
