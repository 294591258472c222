#include "drive/bootloader_devices.h"

#include <algorithm>

#include "drive/uf2_drive.h"

namespace ovu {
namespace {

constexpr const char* BY_LABEL_DIR = "/dev/disk/by-label/";

}  // namespace

std::vector<BootloaderDevice> bootloader_block_devices(DrivePlatform& platform,
                                                       const std::string& sysfs) {
  std::vector<BootloaderDevice> found;
  if (platform.system_name() != "Linux") {
    return found;
  }
  const auto add = [&](const std::string& device, std::optional<std::string> usb_path) {
    const bool known = std::any_of(found.begin(), found.end(),
                                   [&](const BootloaderDevice& d) { return d.device == device; });
    if (!known) {
      found.push_back({device, std::move(usb_path), std::nullopt});
    }
  };
  // By label first: it is what the drive search itself goes by, and it also
  // names a drive that is not on USB (a loop device, a card reader).
  for (std::string_view label : TARGET_LABELS) {
    const std::string entry = BY_LABEL_DIR + std::string(label);
    try {
      if (platform.exists(entry)) {
        const std::string device = platform.real_path(entry);
        add(device, usb_path_of_block_device(device, sysfs));
      }
    } catch (const DriveError&) {
      // A link that vanished while we looked: the drive has gone again.
    }
  }
  // By USB ID: udev's label links may be missing (no udev, or a label the
  // list above does not know).
  for (const UsbBlockDevice& usb : bootrom_block_devices(sysfs)) {
    std::string device = usb.device;
    try {
      device = platform.real_path(device);
    } catch (const DriveError&) {
      // Keep the name sysfs gave; the mount table uses the same.
    }
    add(device, usb.usb_path);
  }
  if (found.empty()) {
    return found;
  }
  const std::vector<Partition> mounted = platform.partitions();
  for (BootloaderDevice& device : found) {
    for (const Partition& partition : mounted) {
      if (partition.device == device.device) {
        std::string path = partition.mountpoint;
        if (path.empty() || path.back() != '/') {
          path.push_back('/');
        }
        device.mountpoint = std::move(path);
        break;
      }
    }
  }
  return found;
}

}  // namespace ovu
