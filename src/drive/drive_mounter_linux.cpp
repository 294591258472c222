// UDisks2 first, as a desktop would: it mounts for the user at the usual
// place and cleans up when the device goes. Only when it cannot, and only as
// root, the program mounts the drive itself.
#include <blkid/blkid.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drive/drive_mounter_linux.h"

namespace ovu::linux_mount {
namespace {

std::string errno_text() {
  return std::strerror(errno);
}

class SystemMountCalls final : public MountCalls {
 public:
  UdisksAnswer udisks_mount(const std::string& device) override { return udisks2_mount(device); }

  bool is_root() override { return ::geteuid() == 0; }

  std::optional<std::string> fs_type(const std::string& device, std::string& why) override {
    blkid_probe probe = ::blkid_new_probe_from_filename(device.c_str());
    if (probe == nullptr) {
      why = "cannot open " + device + ": " + errno_text();
      return std::nullopt;
    }
    ::blkid_probe_enable_superblocks(probe, 1);
    ::blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE);
    std::optional<std::string> type;
    const int found = ::blkid_do_safeprobe(probe);
    const char* value = nullptr;
    if (found == 0 && ::blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value) {
      type = value;
    } else if (found == -2) {
      why = "more than one file system signature on " + device;
    } else if (found < 0) {
      why = "cannot read " + device + ": " + errno_text();
    } else {
      why = "no file system on " + device;
    }
    ::blkid_free_probe(probe);
    return type;
  }

  std::optional<std::string> make_folder(std::string& why) override {
    // /run is root's and a tmpfs: nothing of the mount outlives a reboot.
    std::string pattern =
        std::string(::access("/run", W_OK) == 0 ? "/run" : "/tmp") + "/openvorn-uf2-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      why = "cannot make a folder " + pattern + ": " + errno_text();
      return std::nullopt;
    }
    return pattern;
  }

  std::optional<std::string> mount(const std::string& device, const std::string& folder,
                                   const std::string& type) override {
    if (::mount(device.c_str(), folder.c_str(), type.c_str(), MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0) {
      return "mount " + device + " (" + type + ") on " + folder + ": " + errno_text();
    }
    return std::nullopt;
  }

  std::optional<std::string> unmount(const std::string& folder) override {
    if (::umount2(folder.c_str(), MNT_DETACH) != 0) {
      return "unmount " + folder + ": " + errno_text();
    }
    return std::nullopt;
  }

  std::optional<std::string> remove_folder(const std::string& folder) override {
    if (::rmdir(folder.c_str()) != 0) {
      return "remove " + folder + ": " + errno_text();
    }
    return std::nullopt;
  }
};

std::string with_slash(std::string path) {
  if (path.empty() || path.back() != '/') {
    path.push_back('/');
  }
  return path;
}

class LinuxDriveMounter final : public DriveMounter {
 public:
  explicit LinuxDriveMounter(MountCalls& calls) : _calls(calls) {}

  MountResult mount(const std::string& device) override {
    MountResult result;
    result.device = device;
    const UdisksAnswer udisks = _calls.udisks_mount(device);
    if (udisks.mount_path) {
      result.mount_path = with_slash(*udisks.mount_path);
      result.how = MountHow::udisks;
      return result;
    }
    if (!_calls.is_root()) {
      result.failure =
          udisks.failure + "; the program is not root, so it cannot mount the drive itself";
      return result;
    }
    std::string why;
    const auto failed = [&](const std::string& reason) {
      result.failure = udisks.failure + "; mounting it as root failed: " + reason;
      return result;
    };
    const std::optional<std::string> type = _calls.fs_type(device, why);
    if (!type) {
      return failed(why);
    }
    const std::optional<std::string> folder = _calls.make_folder(why);
    if (!folder) {
      return failed(why);
    }
    if (const auto error = _calls.mount(device, *folder, *type)) {
      _calls.remove_folder(*folder);
      return failed(*error);
    }
    result.mount_path = with_slash(*folder);
    result.how = MountHow::own;
    return result;
  }

  std::optional<std::string> unmount(const MountResult& mounted) override {
    if (!mounted.mount_path || mounted.how != MountHow::own) {
      return std::nullopt;
    }
    std::string folder = *mounted.mount_path;
    folder.pop_back();
    if (auto error = _calls.unmount(folder)) {
      // Leave the folder: removing it would fail, or hide a mount that is
      // still there.
      return error;
    }
    return _calls.remove_folder(folder);
  }

 private:
  MountCalls& _calls;
};

}  // namespace

MountCalls& system_mount_calls() {
  static SystemMountCalls calls;
  return calls;
}

std::unique_ptr<DriveMounter> make_drive_mounter(MountCalls& calls) {
  return std::make_unique<LinuxDriveMounter>(calls);
}

}  // namespace ovu::linux_mount

namespace ovu {

DriveMounter& system_drive_mounter() {
  static const std::unique_ptr<DriveMounter> mounter =
      linux_mount::make_drive_mounter(linux_mount::system_mount_calls());
  return *mounter;
}

}  // namespace ovu
