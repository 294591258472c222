// The Linux mounter on real loop-backed drives in a private mount namespace,
// with a private D-Bus system bus on which a stand-in UDisks2 mounts the
// drive for real or refuses. Whether the program counts as root is the one
// thing the tests choose (they run as root); the rest of the calls are real.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "drive/drive_mounter_linux.h"
#include "drive/linux_mount_table.h"
#include "support/private_mounts.h"
#include "support/private_system_bus.h"
#include "support/temp_dir.h"

namespace ovu {
namespace {

namespace fs = std::filesystem;
using linux_mount::MountCalls;
using linux_mount::UdisksAnswer;
using testing::run_command;
using testing::shell_quote;

// The real calls, except that the program is or is not root as told.
class RealCallsAs final : public MountCalls {
 public:
  explicit RealCallsAs(bool root) : _root(root) {}
  UdisksAnswer udisks_mount(const std::string& device) override {
    return _real.udisks_mount(device);
  }
  bool is_root() override { return _root; }
  std::optional<std::string> fs_type(const std::string& device, std::string& why) override {
    return _real.fs_type(device, why);
  }
  std::optional<std::string> make_folder(std::string& why) override {
    return _real.make_folder(why);
  }
  std::optional<std::string> mount(const std::string& device, const std::string& folder,
                                   const std::string& type) override {
    return _real.mount(device, folder, type);
  }
  std::optional<std::string> unmount(const std::string& folder) override {
    return _real.unmount(folder);
  }
  std::optional<std::string> remove_folder(const std::string& folder) override {
    return _real.remove_folder(folder);
  }

 private:
  bool _root;
  MountCalls& _real = linux_mount::system_mount_calls();
};

std::string output_of(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run " + command);
  }
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    text += buffer;
  }
  if (::pclose(pipe) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

// What this process's mount table has at `folder` (no trailing slash).
std::optional<linux_mounts::MountEntry> mounted_at(const std::string& folder) {
  for (const auto& entry :
       linux_mounts::parse_mountinfo(testing::read_file("/proc/self/mountinfo"))) {
    if (entry.mountpoint == folder) {
      return entry;
    }
  }
  return std::nullopt;
}

bool device_mounted(const std::string& device) {
  for (const auto& entry :
       linux_mounts::parse_mountinfo(testing::read_file("/proc/self/mountinfo"))) {
    if (entry.device == device) {
      return true;
    }
  }
  return false;
}

enum class Udisks {
  mounts,   // mounts whatever it is asked to
  old,      // mounts, but has no Manager.ResolveDevice (before 2.7.3)
  refuses,  // as when polkit says no
  absent,   // a bus without it
  no_bus,   // no system bus at all
};

struct MountCase {
  const char* name;
  Udisks udisks;
  bool root;
  const char* fs;                   // "vfat" or "ext2"; nullptr for a drive without a file system
  std::optional<MountHow> how;      // absent: the mount fails
  std::vector<const char*> reason;  // each in the failure text
};

void PrintTo(const MountCase& c, std::ostream* os) {
  *os << c.name;
}

class RealMounts : public ::testing::TestWithParam<MountCase> {
 protected:
  void SetUp() override {
    for (const std::string& reason :
         {testing::why_no_loop_mounts(), testing::why_no_private_bus(),
          std::string(std::system("command -v mkfs.vfat >/dev/null 2>&1") == 0
                          ? ""
                          : "mkfs.vfat (dosfstools) is not installed")}) {
      if (!reason.empty()) {
        GTEST_SKIP() << "Real mounts through a private bus not possible here: " << reason;
      }
    }
    char pattern[] = "/tmp/ovu-mounts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    _base = pattern;
    if (GetParam().fs && std::string(GetParam().fs) == "vfat" &&
        testing::read_file("/proc/filesystems").find("\tvfat\n") == std::string::npos) {
      GTEST_SKIP() << "The kernel here cannot mount vfat (not in /proc/filesystems)";
    }
    ASSERT_EQ(::mount("tmpfs", _base.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    _base_mounted = true;

    const std::string image = _base + "/drive.img";
    const char* fs = GetParam().fs;
    if (fs == nullptr) {
      run_command("truncate -s 1M " + shell_quote(image));
    } else if (std::string(fs) == "vfat") {
      run_command("mkfs.vfat -n RPI-RP2 -C " + shell_quote(image) + " 1024");
    } else {
      const std::string content = _base + "/content";
      fs::create_directory(content);
      testing::write_file(content + "/INFO_UF2.TXT", "UF2 Bootloader v3.0\n");
      run_command("mkfs.ext2 -q -F -b 1024 -L RPI-RP2 -d " + shell_quote(content) + " " +
                  shell_quote(image) + " 1024");
    }
    _device = output_of("losetup -f --show " + shell_quote(image));

    if (GetParam().udisks == Udisks::no_bus) {
      if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        _previous_address = previous;
      }
      _address_changed = true;
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + _base + "/no_bus_here").c_str(), 1);
      return;
    }
    _bus.emplace(_base);
    if (GetParam().udisks == Udisks::mounts) {
      fs::create_directory(_base + "/media");
      _bus->start_service({"/usr/bin/python3", OVU_UDISKS2_STANDIN, "mount", _base + "/media"});
    } else if (GetParam().udisks == Udisks::old) {
      fs::create_directory(_base + "/media");
      _bus->start_service(
          {"/usr/bin/python3", OVU_UDISKS2_STANDIN, "old", _base + "/media", _device});
    } else if (GetParam().udisks == Udisks::refuses) {
      _bus->start_service({"/usr/bin/python3", OVU_UDISKS2_STANDIN, "refuse"});
    }
  }

  void TearDown() override {
    _bus.reset();
    if (_address_changed) {
      if (_previous_address) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", _previous_address->c_str(), 1);
      } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
      }
    }
    if (_result.how == MountHow::own && _result.mount_path) {
      // What a failing test left behind.
      const std::string folder = _result.mount_path->substr(0, _result.mount_path->size() - 1);
      ::umount2(folder.c_str(), MNT_DETACH);
      ::rmdir(folder.c_str());
    }
    if (!_device.empty()) {
      ::umount2((_base + "/media/" + fs::path(_device).filename().string()).c_str(), MNT_DETACH);
      std::system(("losetup -d " + shell_quote(_device) + " >/dev/null 2>&1").c_str());
    }
    if (_base_mounted) {
      ::umount2(_base.c_str(), MNT_DETACH);
    }
    if (!_base.empty()) {
      ::rmdir(_base.c_str());
    }
  }

  std::string _base;
  bool _base_mounted = false;
  std::string _device;  // the loop device
  std::optional<testing::PrivateSystemBus> _bus;
  bool _address_changed = false;
  std::optional<std::string> _previous_address;
  MountResult _result;
};

TEST_P(RealMounts, MountsWhereItCanAndSaysWhyWhereItCannot) {
  const MountCase& c = GetParam();
  RealCallsAs calls(c.root);
  const auto mounter = linux_mount::make_drive_mounter(calls);
  _result = mounter->mount(_device);
  EXPECT_EQ(_result.device, _device);

  if (!c.how) {
    EXPECT_FALSE(_result.mounted()) << *_result.mount_path;
    for (const char* part : c.reason) {
      EXPECT_NE(_result.failure.find(part), std::string::npos) << _result.failure;
    }
    EXPECT_EQ(_result.failure.find('\n'), std::string::npos) << "not one line for the log";
    EXPECT_FALSE(device_mounted(_device));
    return;
  }
  ASSERT_TRUE(_result.mounted()) << _result.failure;
  EXPECT_EQ(_result.how, *c.how);
  EXPECT_EQ(_result.failure, "");
  const std::string path = *_result.mount_path;
  ASSERT_EQ(path.back(), '/');
  const std::string folder = path.substr(0, path.size() - 1);
  if (c.how == MountHow::udisks) {
    EXPECT_EQ(path, _base + "/media/" + fs::path(_device).filename().string() + "/");
  } else {
    EXPECT_EQ(folder.rfind("/run/openvorn-uf2-", 0), 0u) << folder;
  }

  const auto entry = mounted_at(folder);
  ASSERT_TRUE(entry) << folder << " is not a mount point";
  EXPECT_EQ(entry->device, _device);
  EXPECT_EQ(entry->fs_type, c.fs);
  if (c.how == MountHow::own) {
    struct statvfs info {};
    ASSERT_EQ(::statvfs(folder.c_str(), &info), 0);
    EXPECT_TRUE(info.f_flag & ST_NOSUID);
    EXPECT_TRUE(info.f_flag & ST_NODEV);
    EXPECT_TRUE(info.f_flag & ST_NOEXEC);
  }
  // The drive itself is there, and takes a file.
  if (std::string(c.fs) == "ext2") {
    EXPECT_EQ(testing::read_file(path + "INFO_UF2.TXT"), "UF2 Bootloader v3.0\n");
  }
  const std::string data = testing::firmware_bytes(70 * 1024);
  testing::write_file(path + "fw.uf2", data);
  EXPECT_TRUE(testing::read_file(path + "fw.uf2") == data);

  EXPECT_EQ(mounter->unmount(_result), std::nullopt);
  if (c.how == MountHow::own) {
    EXPECT_EQ(mounted_at(folder), std::nullopt);
    EXPECT_FALSE(fs::exists(folder)) << folder;
  } else {
    // The service's mount is the service's to undo.
    EXPECT_TRUE(mounted_at(folder));
  }
}

INSTANTIATE_TEST_SUITE_P(
    LoopDrives, RealMounts,
    ::testing::Values(
        MountCase{"UdisksMounts", Udisks::mounts, false, "ext2", MountHow::udisks, {}},
        MountCase{"OldUdisksMounts", Udisks::old, false, "ext2", MountHow::udisks, {}},
        MountCase{"UdisksMountsEvenForRoot", Udisks::mounts, true, "ext2", MountHow::udisks, {}},
        MountCase{"UdisksRefusesNotRoot",
                  Udisks::refuses,
                  false,
                  "ext2",
                  std::nullopt,
                  {"UDisks2 refused: Not authorized to perform operation", "not root"}},
        // mount(8)'s message, passed on by the service, spans lines.
        MountCase{"UdisksCannotMountNotRoot",
                  Udisks::mounts,
                  false,
                  nullptr,
                  std::nullopt,
                  {"UDisks2 refused: Error mounting", "not root"}},
        MountCase{
            "UdisksRefusesRootMountsItself", Udisks::refuses, true, "ext2", MountHow::own, {}},
        MountCase{"NoUdisksRootMountsVfat", Udisks::absent, true, "vfat", MountHow::own, {}},
        MountCase{"NoUdisksRootMountsExt2", Udisks::absent, true, "ext2", MountHow::own, {}},
        MountCase{"NoUdisksNotRoot",
                  Udisks::absent,
                  false,
                  "ext2",
                  std::nullopt,
                  {"UDisks2 is not running", "org.freedesktop.UDisks2", "not root"}},
        MountCase{"NoBusNotRoot",
                  Udisks::no_bus,
                  false,
                  "ext2",
                  std::nullopt,
                  {"UDisks2 is not reachable: no D-Bus system bus", "not root"}},
        MountCase{"NoBusRootMountsItself", Udisks::no_bus, true, "ext2", MountHow::own, {}},
        MountCase{"NoFileSystemRoot",
                  Udisks::absent,
                  true,
                  nullptr,
                  std::nullopt,
                  {"UDisks2 is not running", "mounting it as root failed: no file system on"}}),
    [](const auto& info) { return std::string(info.param.name); });

// libblkid on images of each kind: what an own mount tells the kernel.
TEST(FileSystemType, IsWhatLibblkidFindsOnTheDrive) {
  const testing::TempDir dir;
  const std::string base = testing::utf8_text(dir.path());
  struct Case {
    const char* make;  // the shell command, {} for the image
    std::optional<std::string> type;
    const char* why;
  };
  for (const Case& c : {Case{"mkfs.vfat -n RPI-RP2 -C {} 1024", "vfat", ""},
                        Case{"mkfs.ext2 -q -F -b 1024 {} 1024", "ext2", ""},
                        Case{"truncate -s 1M {}", std::nullopt, "no file system on "}}) {
    SCOPED_TRACE(c.make);
    const std::string image = base + "/drive" + std::to_string(c.type ? c.type->size() : 0) +
                              (c.type ? *c.type : "none") + ".img";
    std::string command = c.make;
    command.replace(command.find("{}"), 2, shell_quote(image));
    try {
      run_command(command);
    } catch (const std::exception& error) {
      GTEST_SKIP() << "Cannot make the image here: " << error.what();
    }
    std::string why;
    EXPECT_EQ(linux_mount::system_mount_calls().fs_type(image, why), c.type);
    EXPECT_EQ(why, c.type ? "" : c.why + image);
  }
  std::string why;
  EXPECT_EQ(linux_mount::system_mount_calls().fs_type(base + "/missing", why), std::nullopt);
  EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
}

// What cannot be made to fail for real here: mount(2) and umount2(2) refusing
// a drive that libblkid has read.
class FailingCalls final : public MountCalls {
 public:
  UdisksAnswer udisks_mount(const std::string&) override {
    return {std::nullopt, "UDisks2 is not running (no owner)"};
  }
  bool is_root() override { return true; }
  std::optional<std::string> fs_type(const std::string&, std::string&) override { return "vfat"; }
  std::optional<std::string> make_folder(std::string&) override { return "/run/openvorn-uf2-x"; }
  std::optional<std::string> mount(const std::string&, const std::string&,
                                   const std::string&) override {
    return mount_error;
  }
  std::optional<std::string> unmount(const std::string&) override { return unmount_error; }
  std::optional<std::string> remove_folder(const std::string& folder) override {
    removed.push_back(folder);
    return std::nullopt;
  }

  std::optional<std::string> mount_error;
  std::optional<std::string> unmount_error;
  std::vector<std::string> removed;
};

TEST(OwnMountFailures, AFailedMountRemovesItsFolderAndSaysWhy) {
  FailingCalls calls;
  calls.mount_error = "mount /dev/sdb1 (vfat) on /run/openvorn-uf2-x: Invalid argument";
  const auto result = linux_mount::make_drive_mounter(calls)->mount("/dev/sdb1");
  EXPECT_FALSE(result.mounted());
  EXPECT_EQ(result.failure,
            "UDisks2 is not running (no owner); mounting it as root failed: mount /dev/sdb1 "
            "(vfat) on /run/openvorn-uf2-x: Invalid argument");
  EXPECT_EQ(calls.removed, std::vector<std::string>{"/run/openvorn-uf2-x"});
}

TEST(OwnMountFailures, AFolderStillMountedIsKept) {
  FailingCalls calls;
  const auto mounter = linux_mount::make_drive_mounter(calls);
  const auto result = mounter->mount("/dev/sdb1");
  ASSERT_EQ(result.mount_path, "/run/openvorn-uf2-x/");
  calls.unmount_error = "unmount /run/openvorn-uf2-x: Device or resource busy";
  EXPECT_EQ(mounter->unmount(result), calls.unmount_error);
  EXPECT_TRUE(calls.removed.empty());
}

}  // namespace
}  // namespace ovu
