#pragma once

// Mounting a bootloader drive that nothing else mounted: on a board computer
// without a desktop, no file manager does it, and the drive search (which
// only looks at mounted volumes) would wait in vain.

#include <optional>
#include <string>
#include <vector>

namespace ovu {

enum class MountHow {
  udisks,  // by the system's disk service, as a file manager would; it owns the mount
  own,     // by this program, as root, in a helper process whose mount goes with it
};

// The drive to mount and what makes it the board's.
struct MountRequest {
  std::string device;          // the block device node, e.g. /dev/sdb1
  std::string board_usb_path;  // the board's USB port ("1-1.2"); empty: unknown
  bool chosen = false;         // the bootloader the user picked: the device itself
};

struct MountResult {
  std::string device;                     // as given to mount()
  std::optional<std::string> mount_path;  // ending in '/'; absent when mounting failed
  MountHow how = MountHow::udisks;        // who mounted it; only when mounted
  std::string failure;                    // why it failed, one line for the log; empty on success
  // Not tried at all: the device is not a boot ROM's drive of the board
  // ("Not mounting {device}: {failure}.").
  bool refused = false;

  bool mounted() const { return mount_path.has_value(); }
};

class DriveMounter {
 public:
  virtual ~DriveMounter() = default;
  // Mounts the file system on a block device node, only if it is a boot
  // ROM's drive (on USB with a boot ROM's IDs, on the board's USB port or
  // the chosen one) holding an allowed type (allowed_mount_types()). Never
  // throws: a failure comes back with its reason.
  virtual MountResult mount(const MountRequest& request) = 0;
  // Undoes an own mount: detaches it (the device may be gone already, the
  // bootloader reboots after the copy) and removes its folder. A mount by
  // the disk service is left to it, as it cleans up when the device goes.
  // Returns why it could not, or absent.
  virtual std::optional<std::string> unmount(const MountResult& mounted) = 0;
};

// The file-system types a drive may hold to be mounted: "vfat" (a boot ROM's
// drive is FAT), or the comma-separated list in OPENVORN_UPDATER_MOUNT_TYPES
// (for test machines whose kernel has no vfat).
std::vector<std::string> allowed_mount_types();

// Linux: UDisks2 on the system bus, then, as root, mount(2) itself. Other
// systems: every mount fails with "Mounting drives is not supported on this
// system".
DriveMounter& system_drive_mounter();

}  // namespace ovu
