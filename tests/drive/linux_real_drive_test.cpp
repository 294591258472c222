// The production Linux layer against real drives: small ext2 images,
// loop-mounted in a private mount namespace, with our own /dev/disk/by-label
// in place of udev's. Needs root and loop devices; skipped with the reason
// where the machine has neither.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "drive/uf2_drive.h"
#include "firmware/chips.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace ovu {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::shell_quote;

// A file in a volume's root: name and content.
using RootFile = std::pair<const char*, const char*>;

constexpr const char* kBootloaderInfo =
    "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n";
constexpr RootFile kInfoUf2{"INFO_UF2.TXT", kBootloaderInfo};
constexpr RootFile kIndexHtm{"INDEX.HTM", "<html><body>Our project pages</body></html>\n"};

struct Volume {
  const char* label;  // nullptr: no label
  std::vector<RootFile> files;
  bool mounted = true;
};

struct RealCase {
  const char* name;
  std::vector<Volume> volumes;
  int expected;  // index of the volume found, -1 for none
};

void PrintTo(const RealCase& c, std::ostream* os) {
  *os << c.name;
}

// Root, a private mount namespace and a tmpfs for the images.
class LoopDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testing::why_no_loop_mounts();
    if (!reason.empty()) {
      GTEST_SKIP() << "Real loop-mounted drives not possible here: " << reason;
    }
    char pattern[] = "/tmp/ovu-drives-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    _base = pattern;
    ASSERT_EQ(::mount("tmpfs", _base.c_str(), "tmpfs", 0, "size=32m"), 0) << std::strerror(errno);
    _base_mounted = true;
  }

  void TearDown() override {
    if (_dev_mounted) {
      ::umount2("/dev", MNT_DETACH);
    }
    for (const std::string& dir : _mounted) {
      ::umount2(dir.c_str(), MNT_DETACH);
    }
    if (_base_mounted) {
      ::umount2(_base.c_str(), MNT_DETACH);
    }
    if (!_base.empty()) {
      ::rmdir(_base.c_str());
    }
  }

  // An ext2 image of `blocks` KiB holding `files`.
  std::string make_image(const std::string& n, const char* label,
                         const std::vector<RootFile>& files, int blocks = 1024) {
    const std::string content = _base + "/content" + n;
    fs::create_directory(content);
    for (const auto& [name, text] : files) {
      testing::write_file(fs::path(content) / name, text);
    }
    const std::string image = _base + "/volume" + n + ".img";
    run_command("mkfs.ext2 -q -F -b 1024 " +
                (label ? "-L " + shell_quote(label) + " " : std::string()) + "-d " +
                shell_quote(content) + " " + shell_quote(image) + " " + std::to_string(blocks));
    return image;
  }

  // Mounts the image on a fresh folder; returns it with a trailing slash.
  // A space in the mount point: the kernel's table escapes it.
  std::string mount_image(const std::string& n, const std::string& image) {
    const std::string mountpoint = _base + "/drive " + n;
    fs::create_directory(mountpoint);
    run_command("mount -o loop " + shell_quote(image) + " " + shell_quote(mountpoint));
    _mounted.push_back(mountpoint);
    return mountpoint + "/";
  }

  // Makes, and mounts unless told not to, each volume; returns their mount
  // points. Then puts a fresh /dev in place with a by-label link per label,
  // as udev would.
  std::vector<std::string> make_drives(const std::vector<Volume>& volumes) {
    std::vector<std::string> mountpoints;
    std::vector<std::pair<const char*, std::string>> links;  // label, loop node name
    std::vector<std::pair<std::string, dev_t>> nodes;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      const Volume& v = volumes[i];
      const std::string n = std::to_string(i);
      const std::string image = make_image(n, v.label, v.files);
      std::string mountpoint = _base + "/drive " + n + "/";
      std::string node = "loop" + std::to_string(200 + i);  // never attached
      dev_t device = makedev(7, static_cast<unsigned>(200 + i));
      if (v.mounted) {
        mountpoint = mount_image(n, image);
        struct stat info {};
        EXPECT_EQ(::stat(mountpoint.c_str(), &info), 0);
        device = info.st_dev;
        node = "loop" + std::to_string(minor(device));
      }
      mountpoints.push_back(mountpoint);
      nodes.emplace_back(node, device);
      if (v.label) {
        links.emplace_back(v.label, node);
      }
    }

    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) {
      throw std::runtime_error(std::string("mount tmpfs on /dev: ") + std::strerror(errno));
    }
    _dev_mounted = true;
    ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    fs::create_directories("/dev/disk/by-label");
    for (const auto& [node, device] : nodes) {
      EXPECT_EQ(::mknod(("/dev/" + node).c_str(), S_IFBLK | 0600, device), 0);
    }
    for (const auto& [label, node] : links) {
      fs::create_symlink("../../" + node, fs::path("/dev/disk/by-label") / label);
    }
    return mountpoints;
  }

  std::string _base;
  bool _base_mounted = false;
  bool _dev_mounted = false;
  std::vector<std::string> _mounted;
};

class RealLinuxDrives : public LoopDrives, public ::testing::WithParamInterface<RealCase> {};

TEST_P(RealLinuxDrives, FindUf2MountFindsTheExpectedDrive) {
  const std::vector<std::string> mountpoints = make_drives(GetParam().volumes);
  const std::optional<std::string> found = find_uf2_mount(system_drive_platform());
  if (GetParam().expected < 0) {
    EXPECT_EQ(found, std::nullopt);
  } else {
    EXPECT_EQ(found, mountpoints[static_cast<std::size_t>(GetParam().expected)]);
  }
}

// No volume below holds a marker file unless the case is about the fallback,
// so a labelled drive can only have been found through /dev/disk/by-label.
INSTANTIATE_TEST_SUITE_P(
    Ext2Images, RealLinuxDrives,
    ::testing::Values(
        RealCase{"LabelledDriveThroughByLabel", {{nullptr, {}}, {"RPI-RP2", {}}}, 1},
        RealCase{"UnlabelledDriveThroughInfoUf2", {{nullptr, {}}, {nullptr, {kInfoUf2}}}, 1},
        RealCase{"FallbackInMountOrder", {{nullptr, {kInfoUf2}}, {nullptr, {kInfoUf2}}}, 0},
        // A data volume: markers alone do not make it the bootloader's.
        RealCase{"DataVolumeWithIndexHtmIsNotTheDrive",
                 {{nullptr, {kIndexHtm}}, {nullptr, {kIndexHtm, {"INFO_UF2.TXT", "notes\n"}}}},
                 -1},
        RealCase{"BoardIdLineIsABootloadersInfo",
                 {{nullptr, {kIndexHtm}}, {nullptr, {{"INFO_UF2.TXT", "Board-ID: RP2350\n"}}}},
                 1},
        RealCase{"LowerCaseLabelOnlyThroughItsMarker", {{"rpi-rp2", {kInfoUf2, kIndexHtm}}}, 0},
        RealCase{"LowerCaseLabelWithIndexHtmOnlyIsNotFound", {{"rpi-rp2", {kIndexHtm}}}, -1},
        RealCase{"LowerCaseLabelWithoutMarkerIsNotFound", {{"rpi-rp2", {}}}, -1},
        RealCase{"LabelledButNotMountedIsNotFound",
                 {{"RPI-RP2", {kInfoUf2}, false}, {nullptr, {}}},
                 -1}),
    [](const auto& info) { return std::string(info.param.name); });

using WriteOntoExt2Drive = LoopDrives;

TEST_F(WriteOntoExt2Drive, EachReportedChunkIsOnTheImageAndReplacesTheOldFile) {
  const std::string image = make_image("0", "RPI-RP2", {kInfoUf2}, 2048);
  const std::string mountpoint = mount_image("0", image);
  // An older, longer firmware of that name, already on the image.
  testing::write_file(mountpoint + "fw.uf2", std::string(600 * 1024, 'x'));
  ::sync();
  // The file as the image holds it, read past the drive's page cache: what
  // is there has been handed to the drive.
  const std::string dump = _base + "/dump";
  const auto on_image = [&] {
    run_command("debugfs -R " + shell_quote("dump /fw.uf2 " + dump) + " " + shell_quote(image));
    return testing::read_file(dump);
  };
  const std::string data = testing::firmware_bytes(4 * 64 * 1024 + 17);
  std::vector<std::uint64_t> steps;
  const CopyResult result = copy_uf2_to_mount(
      mountpoint, "/home/me/fw.uf2", data, {}, system_drive_platform(),
      [&](std::uint64_t written, std::uint64_t total) {
        steps.push_back(written);
        EXPECT_EQ(total, data.size());
        const std::string there = on_image();
        EXPECT_EQ(there.size(), written);
        EXPECT_TRUE(there == data.substr(0, written)) << "other bytes at " << written;
      });
  EXPECT_EQ(result.last_sync_error, std::nullopt);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.back(), data.size());
  EXPECT_TRUE(on_image() == data);
  EXPECT_TRUE(testing::read_file(mountpoint + "fw.uf2") == data);
}

// Drives that refuse the copy, which a chmod cannot make for root.
struct Refusal {
  const char* name;
  unsigned long flags;
  const char* options;
  int error;
};

class CopyOntoRefusingDrive : public ::testing::TestWithParam<Refusal> {
 protected:
  void SetUp() override {
    const std::string reason = testing::enter_private_mount_namespace();
    if (!reason.empty()) {
      GTEST_SKIP() << "Read-only and full drives not possible here: " << reason;
    }
    ASSERT_EQ(::mount("tmpfs", drive.path().c_str(), "tmpfs", GetParam().flags, GetParam().options),
              0)
        << std::strerror(errno);
    _mounted = true;
  }
  void TearDown() override {
    if (_mounted) {
      ::umount2(drive.path().c_str(), MNT_DETACH);
    }
  }

  testing::TempDir drive;
  bool _mounted = false;
};

TEST_P(CopyOntoRefusingDrive, FailureNamesPathAndReasonWithoutLogLine) {
  std::vector<std::string> lines;
  const std::string destination = drive.mount_path() + "fw.uf2";
  try {
    copy_uf2_to_mount(
        drive.mount_path(), "/home/me/fw.uf2", testing::firmware_bytes(1 << 20),
        [&](const std::string& line) { lines.push_back(line); }, system_drive_platform());
    ADD_FAILURE() << "no error";
  } catch (const DriveError& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find(destination), std::string::npos) << what;
    EXPECT_NE(what.find(std::strerror(GetParam().error)), std::string::npos) << what;
  }
  EXPECT_TRUE(lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, CopyOntoRefusingDrive,
                         ::testing::Values(Refusal{"ReadOnly", MS_RDONLY, "size=1m", EROFS},
                                           Refusal{"FullMidCopy", 0, "size=64k", ENOSPC}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bootloader's own description of itself, read off a real drive, tells
// which chip it is for and so which images it takes.
struct InfoCase {
  const char* name;
  const char* info;
  std::optional<Chip> chip;
};

void PrintTo(const InfoCase& c, std::ostream* os) {
  *os << c.name;
}

class InfoUf2OnARealDrive : public LoopDrives, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(InfoUf2OnARealDrive, NamesTheChip) {
  const std::string mountpoint = mount_image("0", make_image("0", "RPI-RP2", {}));
  testing::write_file(mountpoint + "INFO_UF2.TXT", GetParam().info);
  ::sync();
  const auto found = find_uf2_mount(system_drive_platform());
  ASSERT_EQ(found, mountpoint);
  const auto text = system_drive_platform().read_text_file(*found + "INFO_UF2.TXT", 4096);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, GetParam().info);
  const BootloaderInfo info = parse_info_uf2(*text);
  EXPECT_EQ(info.chip, GetParam().chip);
  if (info.chip == Chip::rp2040) {
    EXPECT_TRUE(bootloader_takes(*info.chip, RP2040_FAMILY_ID));
    EXPECT_FALSE(bootloader_takes(*info.chip, 0xE48BFF59));
  } else if (info.chip == Chip::rp2350) {
    EXPECT_FALSE(bootloader_takes(*info.chip, RP2040_FAMILY_ID));
    EXPECT_TRUE(bootloader_takes(*info.chip, 0xE48BFF59));
  }
  EXPECT_EQ(system_drive_platform().read_text_file(*found + "MISSING.TXT", 4096), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Bootloaders, InfoUf2OnARealDrive,
    ::testing::Values(
        InfoCase{"rp2040",
                 "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n",
                 Chip::rp2040},
        InfoCase{"rp2350",
                 "UF2 Bootloader v1.0\r\nModel: Raspberry Pi RP2350\r\nBoard-ID: RP2350\r\n",
                 Chip::rp2350},
        InfoCase{"renamed_board",
                 "UF2 Bootloader v3.0\r\nModel: OpenVORN Wheel\r\nBoard-ID: VORN-WHEEL-1\r\n",
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovu
