/*
 * Checks the parsing of the kernel's mount tables as plain text, with no files involved.
 * parse_mountinfo and parse_mounts turn a table into entries, and block_fs_types reads the
 * filesystems list into the set of types that need a real device. physical_partitions then keeps
 * the entries whose type is in that set, in table order. The sample tables below are shared by
 * these tests.
 */
#include <gtest/gtest.h>

#include "drive/linux_mount_table.h"

namespace ovu::linux_mounts {
namespace {

// Recorded from a desktop with a bootloader drive and a USB stick plugged in,
// shortened.
constexpr const char* MOUNTINFO =
    "22 28 0:21 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
    "28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "30 28 0:26 / /run rw,nosuid,nodev,noexec,relatime shared:5 - tmpfs tmpfs rw,size=3274036k\n"
    "44 28 259:1 / /boot/efi rw,relatime shared:29 - vfat /dev/nvme0n1p1 rw,fmask=0077\n"
    "70 28 0:40 / /var/lib/docker/overlay2/x/merged rw,relatime - overlay overlay rw,lowerdir=/a\n"
    "612 30 8:17 / /media/me/RPI-RP2 rw,nosuid,nodev,relatime shared:331 - vfat /dev/sdb1 "
    "rw,fmask=0022,flush,errors=remount-ro\n"
    "640 30 8:33 / /media/me/My\\040Stick\\011\\134x rw,nosuid - exfat /dev/sdc1 rw\n"
    "650 30 8:49 / /media/me/Windows rw,nosuid shared:340 master:2 - fuseblk /dev/sdd1 "
    "rw,user_id=0\n"
    "660 30 8:65 / /media/me/backup rw - fuseblk.ntfs /dev/sde1 rw\n"
    "garbage line\n";

// The older table's fields are device, mount point, type, options and two numbers. It holds only
// five mounts, so it yields fewer partitions than MOUNTINFO.
constexpr const char* MOUNTS =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "/dev/nvme0n1p2 / ext4 rw,relatime,errors=remount-ro 0 0\n"
    "tmpfs /run tmpfs rw,nosuid,nodev,noexec,relatime,size=3274036k 0 0\n"
    "/dev/sdb1 /media/me/RPI-RP2 vfat rw,nosuid,nodev,relatime,flush 0 0\n"
    "/dev/sdc1 /media/me/My\\040Stick\\011\\134x exfat rw,nosuid 0 0\n";

// A type with "nodev" before the tab needs no device. Lines for block types start with just the
// tab.
constexpr const char* FILESYSTEMS =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\n\tvfat\n\texfat\n\tfuseblk\n"
    "nodev\tfuse\nnodev\toverlay\n";

// Flattens partitions into "device mountpoint" strings so a whole result can be compared with a
// literal list.
std::vector<std::string> mountpoints(const std::vector<Partition>& partitions) {
  std::vector<std::string> result;
  for (const Partition& p : partitions) {
    result.push_back(p.device + " " + p.mountpoint);
  }
  return result;
}

// Only a backslash followed by three octal digits is decoded, e.g. \040 is 32, a space. "\08" has
// a non-octal digit and "\04" ends after two digits, so both stay as written.
TEST(LinuxMountTable, DecodesOctalEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/media/My\\040Stick", "/media/My Stick"},
      {"a\\011b\\012c\\134d", "a\tb\nc\\d"},
      {"\\303\\274", "\xc3\xbc"},  // escaped UTF-8 bytes stay UTF-8
      {"no\\escape\\08", "no\\escape\\08"},
      {"end\\04", "end\\04"},
      {"", ""},
  };
  for (const auto& [raw, decoded] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(decode_octal_escapes(raw), decoded);
  }
}

// fuse, overlay, proc, sysfs and tmpfs are all marked nodev, so only four types remain.
TEST(LinuxMountTable, BlockTypesAreThoseWithoutNodev) {
  EXPECT_EQ(block_fs_types(FILESYSTEMS),
            (std::set<std::string>{"ext4", "vfat", "exfat", "fuseblk"}));
}

// From mountinfo, sysfs, tmpfs and overlay are dropped and "garbage line" is skipped. The sde1
// mount of type "fuseblk.ntfs" is expected in the result, so its type matches through the part
// before the dot.
TEST(LinuxMountTable, PhysicalPartitionsFromEitherTableInTableOrder) {
  const std::vector<std::string> from_mountinfo = {
      "/dev/nvme0n1p2 /",
      "/dev/nvme0n1p1 /boot/efi",
      "/dev/sdb1 /media/me/RPI-RP2",
      "/dev/sdc1 /media/me/My Stick\t\\x",
      "/dev/sdd1 /media/me/Windows",
      "/dev/sde1 /media/me/backup",
  };
  const std::vector<std::string> from_mounts = {
      "/dev/nvme0n1p2 /",
      "/dev/sdb1 /media/me/RPI-RP2",
      "/dev/sdc1 /media/me/My Stick\t\\x",
  };
  const auto types = block_fs_types(FILESYSTEMS);
  EXPECT_EQ(mountpoints(physical_partitions(parse_mountinfo(MOUNTINFO), types)), from_mountinfo);
  EXPECT_EQ(mountpoints(physical_partitions(parse_mounts(MOUNTS), types)), from_mounts);
}

// The optional fields between the mount options and the lone "-" vary in number. Type and source
// are read after that separator, so a third optional field must not shift them.
TEST(LinuxMountTable, MountinfoTypeAndSourceComeAfterTheOptionalFields) {
  const auto entries = parse_mountinfo(
      "650 30 8:49 / /media/w rw shared:340 master:2 propagate_from:1 - fuseblk /dev/sdd1 rw\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fs_type, "fuseblk");
  EXPECT_EQ(entries[0].device, "/dev/sdd1");
  EXPECT_EQ(entries[0].mountpoint, "/media/w");
}

}  // namespace
}  // namespace ovu::linux_mounts
