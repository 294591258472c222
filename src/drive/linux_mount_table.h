#pragma once

// Pure parsing of the kernel's mount table texts, kept apart from the file
// reading so that it can be tested on recorded text on any system.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drive/drive_platform.h"

namespace ovu::linux_mounts {

struct MountEntry {
  std::string device;  // the mount source, e.g. /dev/sdb1
  std::string mountpoint;
  std::string fs_type;  // as shown, possibly "type.subtype"
};

// Undoes the kernel's octal escapes (\040 for a space, \011, \012, \134).
std::string decode_octal_escapes(std::string_view text);

// /proc/self/mountinfo. Malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// /proc/self/mounts (fstab format). Malformed lines are skipped.
std::vector<MountEntry> parse_mounts(std::string_view text);

// The file-system types of /proc/filesystems that need a block device, that
// is, those listed without "nodev" (ext4, vfat, exfat, fuseblk; not tmpfs,
// proc, overlay).
std::set<std::string> block_fs_types(std::string_view proc_filesystems);

// The entries whose file system needs a block device, in table order. A
// "fuseblk.ntfs" style subtype counts by its main type.
std::vector<Partition> physical_partitions(const std::vector<MountEntry>& mounts,
                                           const std::set<std::string>& block_types);

}  // namespace ovu::linux_mounts
