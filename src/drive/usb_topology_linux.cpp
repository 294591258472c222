// sysfs: /sys/class/{tty,block}/NAME links into /sys/devices, where the USB
// device is the nearest folder above the node that carries idVendor,
// idProduct, busnum and devpath (the interface folder between them has none).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "drive/usb_topology.h"

namespace ovu {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, absent when there is no such file.
std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) {
    return std::nullopt;
  }
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

std::optional<std::uint16_t> read_hex_id(const fs::path& file) {
  const auto text = read_attribute(file);
  if (!text || text->empty() || text->size() > 4) {
    return std::nullopt;
  }
  std::uint16_t value = 0;
  for (char c : *text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

bool is_usb_device(const fs::path& dir) {
  std::error_code ec;
  for (const char* attribute : {"idVendor", "idProduct", "busnum", "devpath"}) {
    if (!fs::is_regular_file(dir / attribute, ec)) {
      return false;
    }
  }
  return true;
}

struct UsbDevice {
  fs::path dir;
  std::string usb_path;
};

// Walks up from `node` (a link under class/) to its USB device, staying
// inside the sysfs tree.
std::optional<UsbDevice> usb_device_above(const fs::path& node, const std::string& sysfs) {
  std::error_code ec;
  const fs::path root = fs::canonical(sysfs, ec);
  if (ec) {
    return std::nullopt;
  }
  fs::path dir = fs::canonical(node, ec);
  if (ec) {
    return std::nullopt;
  }
  while (dir != root && dir.has_relative_path()) {
    if (is_usb_device(dir)) {
      const auto bus = read_attribute(dir / "busnum");
      const auto port_path = read_attribute(dir / "devpath");
      // A root hub's devpath is "0": a hub, never a board.
      if (!bus || !port_path || bus->empty() || port_path->empty() || *port_path == "0") {
        return std::nullopt;
      }
      return UsbDevice{dir, *bus + "-" + *port_path};
    }
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::string node_name(const std::string& device) {
  return fs::path(device).filename().string();
}

}  // namespace

std::optional<std::string> usb_path_of_serial_port(const std::string& port,
                                                   const std::string& sysfs) {
  const std::string name = node_name(port);
  if (name.empty()) {
    return std::nullopt;
  }
  // A virtual terminal (tty0, ptmx) has no "device": it belongs to no bus.
  const fs::path device = fs::path(sysfs) / "class" / "tty" / name / "device";
  std::error_code ec;
  if (!fs::exists(device, ec)) {
    return std::nullopt;
  }
  const auto usb = usb_device_above(device, sysfs);
  if (!usb) {
    return std::nullopt;
  }
  return usb->usb_path;
}

std::optional<UsbIdentity> usb_identity_of_block_device(const std::string& device,
                                                        const std::string& sysfs) {
  const std::string name = node_name(device);
  if (name.empty()) {
    return std::nullopt;
  }
  const fs::path node = fs::path(sysfs) / "class" / "block" / name;
  std::error_code ec;
  if (!fs::exists(node, ec)) {
    return std::nullopt;
  }
  const auto usb = usb_device_above(node, sysfs);
  if (!usb) {
    return std::nullopt;
  }
  return UsbIdentity{usb->usb_path, read_hex_id(usb->dir / "idVendor").value_or(0),
                     read_hex_id(usb->dir / "idProduct").value_or(0)};
}

std::optional<std::string> usb_path_of_block_device(const std::string& device,
                                                    const std::string& sysfs) {
  if (auto usb = usb_identity_of_block_device(device, sysfs)) {
    return usb->usb_path;
  }
  return std::nullopt;
}

std::vector<UsbBlockDevice> bootrom_block_devices(const std::string& sysfs) {
  std::vector<UsbBlockDevice> found;
  const fs::path block = fs::path(sysfs) / "class" / "block";
  std::error_code ec;
  fs::directory_iterator disks(block, ec);
  if (ec) {
    return found;
  }
  for (const fs::directory_entry& entry : disks) {
    // Partitions are taken with their disk, below.
    if (fs::exists(entry.path() / "partition", ec)) {
      continue;
    }
    const auto usb = usb_device_above(entry.path(), sysfs);
    if (!usb) {
      continue;
    }
    const auto vid = read_hex_id(usb->dir / "idVendor");
    const auto pid = read_hex_id(usb->dir / "idProduct");
    if (!vid || !pid || !is_boot_rom_id(*vid, *pid)) {
      continue;
    }
    // The file system is on the first partition when the disk has a
    // partition table (the boot ROMs write one), else on the disk itself.
    std::vector<std::string> partitions;
    const fs::path disk = fs::canonical(entry.path(), ec);
    if (!ec) {
      for (const fs::directory_entry& child : fs::directory_iterator(disk, ec)) {
        if (child.is_directory(ec) && fs::exists(child.path() / "partition", ec)) {
          partitions.push_back(child.path().filename().string());
        }
      }
    }
    std::sort(partitions.begin(), partitions.end());
    const std::string name =
        partitions.empty() ? entry.path().filename().string() : partitions.front();
    found.push_back(
        {"/dev/" + name, usb->usb_path, *vid, *pid, read_attribute(usb->dir / "serial")});
  }
  std::sort(found.begin(), found.end(),
            [](const UsbBlockDevice& a, const UsbBlockDevice& b) { return a.device < b.device; });
  return found;
}

}  // namespace ovu
