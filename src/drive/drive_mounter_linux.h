#pragma once

// The Linux mounter and the system calls it makes, behind one seam so that
// tests can change what cannot be arranged for real (who the program runs
// as, a mount call that fails) and keep the rest real.

#include <memory>
#include <optional>
#include <string>

#include "drive/drive_mounter.h"

namespace ovu::linux_mount {

// The answer of UDisks2's Filesystem.Mount.
struct UdisksAnswer {
  std::optional<std::string> mount_path;  // as UDisks2 gives it
  // When there is no mount path, why: "UDisks2 refused: {D-Bus error
  // message}", "UDisks2 is not running ({message})" or "UDisks2 is not
  // reachable: {reason}".
  std::string failure;
};

// The D-Bus conversation: Manager.ResolveDevice for the device's block
// object, then its Filesystem.Mount with auth.no_user_interaction.
UdisksAnswer udisks2_mount(const std::string& device);

class MountCalls {
 public:
  virtual ~MountCalls() = default;
  // Asks UDisks2 on the system bus (DBUS_SYSTEM_BUS_ADDRESS, if set) to mount
  // the device, without asking the user for a password.
  virtual UdisksAnswer udisks_mount(const std::string& device) = 0;
  // geteuid() == 0.
  virtual bool is_root() = 0;
  // The file-system type libblkid finds on the device ("vfat"), or absent
  // with the reason in `why`.
  virtual std::optional<std::string> fs_type(const std::string& device, std::string& why) = 0;
  // A fresh empty folder to mount on, or absent with the reason in `why`.
  virtual std::optional<std::string> make_folder(std::string& why) = 0;
  // mount(2) with MS_NOSUID | MS_NODEV | MS_NOEXEC; the reason, or absent.
  virtual std::optional<std::string> mount(const std::string& device, const std::string& folder,
                                           const std::string& type) = 0;
  // umount2(2), detached; the reason, or absent.
  virtual std::optional<std::string> unmount(const std::string& folder) = 0;
  // rmdir(2); the reason, or absent.
  virtual std::optional<std::string> remove_folder(const std::string& folder) = 0;
};

// The real calls. Own mounts go in folders "openvorn-uf2-XXXXXX" under /run,
// or under /tmp when /run is not writable.
MountCalls& system_mount_calls();

std::unique_ptr<DriveMounter> make_drive_mounter(MountCalls& calls);

}  // namespace ovu::linux_mount
