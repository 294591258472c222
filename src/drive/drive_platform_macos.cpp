// The macOS system layer. Built on macOS only; the search logic it feeds is
// covered through the fake layer in the tests.
#include <sys/mount.h>
#include <sys/param.h>

#include <cerrno>
#include <cstring>

#include "drive/drive_platform_posix.h"

namespace ovu {
namespace {

class MacDrivePlatform final : public PosixDrivePlatform {
 public:
  std::string system_name() override { return "Darwin"; }

  // Physical means: a local file system (MNT_LOCAL) mounted from a device
  // node, which keeps out network shares, devfs, autofs and the like.
  std::vector<Partition> partitions() override {
    struct statfs* mounts = nullptr;
    const int count = ::getmntinfo(&mounts, MNT_NOWAIT);
    if (count <= 0) {
      throw DriveError(std::string("Cannot list the mounted file systems: ") +
                       std::strerror(errno));
    }
    std::vector<Partition> result;
    for (int i = 0; i < count; ++i) {
      const struct statfs& fs = mounts[i];
      if ((fs.f_flags & MNT_LOCAL) != 0 && std::strncmp(fs.f_mntfromname, "/dev/", 5) == 0) {
        result.push_back({fs.f_mntfromname, fs.f_mntonname});
      }
    }
    return result;
  }
};

}  // namespace

DrivePlatform& system_drive_platform() {
  static MacDrivePlatform platform;
  return platform;
}

}  // namespace ovu
