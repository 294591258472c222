#pragma once

// The bootloader drives present as block devices, mounted or not: what a
// caller needs to decide whether to mount one itself (see drive_mounter.h)
// and which board it belongs to.

#include <optional>
#include <string>
#include <vector>

#include "drive/drive_platform.h"
#include "drive/usb_topology.h"

namespace ovu {

struct BootloaderDevice {
  std::string device;                     // the node's real path, e.g. /dev/sdb1
  std::optional<std::string> usb_path;    // "1-1.2"; absent when not known to be on USB
  std::optional<std::string> mountpoint;  // a mount path (ending in '/'), absent when not mounted
};

// Linux: the devices behind /dev/disk/by-label/{each of TARGET_LABELS}, then
// the boot ROM drives that sysfs (at `sysfs`) lists by USB ID and that no
// label named, each once, with where the mount table says it is mounted.
// Other systems: nothing. Throws DriveError when the mount table cannot be
// read; a label link that cannot be resolved is skipped.
std::vector<BootloaderDevice> bootloader_block_devices(DrivePlatform& platform,
                                                       const std::string& sysfs = SYSFS_ROOT);

}  // namespace ovu
