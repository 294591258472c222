#pragma once

// Mounting a bootloader drive that nothing else mounted: on a board computer
// without a desktop, no file manager does it, and the drive search (which
// only looks at mounted volumes) would wait in vain.

#include <optional>
#include <string>

namespace ovu {

enum class MountHow {
  udisks,  // by the system's disk service, as a file manager would; it owns the mount
  own,     // by this program, as root, at a folder of its own
};

struct MountResult {
  std::string device;                     // as given to mount()
  std::optional<std::string> mount_path;  // ending in '/'; absent when mounting failed
  MountHow how = MountHow::udisks;        // who mounted it; only when mounted
  std::string failure;                    // why it failed, one line for the log; empty on success

  bool mounted() const { return mount_path.has_value(); }
};

class DriveMounter {
 public:
  virtual ~DriveMounter() = default;
  // Mounts the file system on a block device node (/dev/sdb1). Never
  // throws: a failure comes back with its reason.
  virtual MountResult mount(const std::string& device) = 0;
  // Undoes an own mount: detaches it (the device may be gone already, the
  // bootloader reboots after the copy) and removes its folder. A mount by
  // the disk service is left to it, as it cleans up when the device goes.
  // Returns why it could not, or absent.
  virtual std::optional<std::string> unmount(const MountResult& mounted) = 0;
};

// Linux: UDisks2 on the system bus, then, as root, mount(2) itself. Other
// systems: every mount fails with "Mounting drives is not supported on this
// system".
DriveMounter& system_drive_mounter();

}  // namespace ovu
