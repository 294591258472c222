// The Linux system layer: the mount table as the kernel reports it for this
// process.
#include <fstream>
#include <sstream>

#include "drive_platform_posix.h"
#include "linux_mount_table.h"

namespace ovu {
namespace {

std::optional<std::string> read_proc_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return text.str();
}

class LinuxDrivePlatform final : public PosixDrivePlatform {
 public:
  std::string system_name() override { return "Linux"; }

  // Physical means: the mount's file-system type is one that
  // /proc/filesystems lists without "nodev", i.e. one the kernel can only
  // mount from a block device (ext4, vfat, exfat, fuseblk). That keeps out
  // tmpfs, proc, overlay and network mounts without a list of names that
  // would age.
  std::vector<Partition> partitions() override {
    std::vector<linux_mounts::MountEntry> mounts;
    if (auto mountinfo = read_proc_file("/proc/self/mountinfo")) {
      mounts = linux_mounts::parse_mountinfo(*mountinfo);
    } else if (auto table = read_proc_file("/proc/self/mounts")) {
      mounts = linux_mounts::parse_mounts(*table);
    } else {
      throw DriveError("Cannot read the mount table /proc/self/mountinfo");
    }
    const auto filesystems = read_proc_file("/proc/filesystems");
    if (!filesystems) {
      throw DriveError("Cannot read /proc/filesystems");
    }
    auto result =
        linux_mounts::physical_partitions(mounts, linux_mounts::block_fs_types(*filesystems));
    // A partition may have been mounted through a link (/dev/disk/by-uuid/...,
    // /dev/mapper/...); compare by the device node it names.
    for (Partition& partition : result) {
      if (partition.device.rfind("/dev/", 0) == 0) {
        try {
          partition.device = real_path(partition.device);
        } catch (const DriveError&) {
          // Keep the text as the kernel gave it.
        }
      }
    }
    return result;
  }
};

}  // namespace

DrivePlatform& system_drive_platform() {
  static LinuxDrivePlatform platform;
  return platform;
}

}  // namespace ovu
