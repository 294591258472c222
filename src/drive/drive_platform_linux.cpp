// The Linux system layer: the mount table as the kernel reports it for this
// process.
#include "drive/drive_platform_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "drive/drive_platform_posix.h"
#include "drive/linux_mount_table.h"

namespace ovu {
namespace linux_mounts {
namespace {

// The whole file, or absent with the reason in `error`. Files under /proc
// report no size, so this reads until the end.
std::optional<std::string> read_file(const std::string& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<Partition> read_physical_partitions(const std::string& mountinfo,
                                                const std::string& mounts,
                                                const std::string& filesystems) {
  std::vector<MountEntry> entries;
  int mountinfo_error = 0;
  int mounts_error = 0;
  if (auto text = read_file(mountinfo, mountinfo_error)) {
    entries = parse_mountinfo(*text);
  } else if (auto table = read_file(mounts, mounts_error)) {
    entries = parse_mounts(*table);
  } else {
    throw DriveError("Cannot read the mount table " + mountinfo + ": " +
                     std::strerror(mountinfo_error) + "; nor " + mounts + ": " +
                     std::strerror(mounts_error));
  }
  int filesystems_error = 0;
  const auto types = read_file(filesystems, filesystems_error);
  if (!types) {
    throw DriveError("Cannot read " + filesystems + ": " + std::strerror(filesystems_error));
  }
  return physical_partitions(entries, block_fs_types(*types));
}

}  // namespace linux_mounts

namespace {

class LinuxDrivePlatform final : public PosixDrivePlatform {
 public:
  std::string system_name() override { return "Linux"; }

  // Physical means: the mount's file-system type is one that
  // /proc/filesystems lists without "nodev", i.e. one the kernel can only
  // mount from a block device (ext4, vfat, exfat, fuseblk). That keeps out
  // tmpfs, proc, overlay and network mounts without a list of names that
  // would age.
  std::vector<Partition> partitions() override {
    auto result = linux_mounts::read_physical_partitions("/proc/self/mountinfo",
                                                         "/proc/self/mounts", "/proc/filesystems");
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
