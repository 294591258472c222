#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ovu::testing {

std::string enter_private_mount_namespace() {
  static const std::string reason = [] {
    if (::geteuid() != 0) {
      return std::string("needs root to make a private mount namespace");
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    }
    // Without this, mounts made here would propagate to the host's shared
    // mounts; a namespace that is not private is never mounted in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make the mount namespace private: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return reason;
}

std::string why_no_loop_mounts() {
  std::string reason = enter_private_mount_namespace();
  if (!reason.empty()) {
    return reason;
  }
  if (::access("/dev/loop-control", F_OK) != 0) {
    return "no loop devices (/dev/loop-control is missing)";
  }
  if (std::system("command -v mkfs.ext2 >/dev/null 2>&1") != 0) {
    return "mkfs.ext2 (e2fsprogs) is not installed";
  }
  return {};
}

void run_command(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  if (status != 0) {
    throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command);
  }
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace ovu::testing
