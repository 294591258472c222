// The Linux layer's reading of the kernel's tables, on real files standing
// in for /proc: which table is read, and what a failure says.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "drive/drive_platform_linux.h"
#include "support/temp_dir.h"

namespace ovu::linux_mounts {
namespace {

namespace fs = std::filesystem;

// How each of the three inputs is set up: Missing leaves no file at the path, Text writes the
// given text, and Folder puts a directory there, so opening it for reading fails with "Is a
// directory".
enum class File { Missing, Text, Folder };

// One row of the table: what kind of file stands at each of the three paths, then either the
// "device mountpoint" lines expected from a successful read or the exact error text expected.
struct ReadCase {
  const char* name;
  File mountinfo;
  File mounts;
  File filesystems;
  // "<dir>" stands for the folder holding the files.
  std::vector<std::string> partitions;
  const char* error;  // nullptr: no error
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadPhysicalPartitions : public ::testing::TestWithParam<ReadCase> {
 protected:
  // Returns the path even for Missing, so the reader is still handed a path, just one with nothing
  // there.
  std::string place(const char* name, File kind, const char* text) {
    const fs::path path = dir.path() / name;
    if (kind == File::Text) {
      testing::write_file(path, text);
    } else if (kind == File::Folder) {
      fs::create_directory(path);
    }
    return path.string();
  }
  // Swaps every "<dir>" (5 characters) for the temporary folder, so the expected messages can name
  // paths that differ on each run.
  std::string with_dir(std::string text) {
    for (std::size_t at; (at = text.find("<dir>")) != std::string::npos;) {
      text.replace(at, 5, dir.path().string());
    }
    return text;
  }
  testing::TempDir dir;
};

TEST_P(ReadPhysicalPartitions, ReadsTheFirstReadableTableOrSaysWhyNot) {
  const ReadCase& c = GetParam();
  // The two tables name different mounts, so the result tells which was read.
  const std::string mountinfo = place("mountinfo", c.mountinfo,
                                      "28 1 259:2 / / rw - ext4 /dev/vda1 rw\n"
                                      "30 28 0:26 / /run rw - tmpfs tmpfs rw\n"
                                      "612 30 8:17 / /media/RPI-RP2 rw - vfat /dev/sdb1 rw\n");
  const std::string mounts = place("mounts", c.mounts, "/dev/sdc1 /media/other vfat rw 0 0\n");
  // Only ext4 and vfat are block types here, and tmpfs is marked nodev, so the /run line in
  // mountinfo drops out: a good read gives just "/dev/vda1 /" and "/dev/sdb1 /media/RPI-RP2".
  const std::string filesystems =
      place("filesystems", c.filesystems, "nodev\ttmpfs\n\text4\n\tvfat\n");
  // Either outcome is checked: a return must match the expected lines with no error set, and a
  // DriveError must match the expected text.
  try {
    std::vector<std::string> found;
    for (const Partition& p : read_physical_partitions(mountinfo, mounts, filesystems)) {
      found.push_back(p.device + " " + p.mountpoint);
    }
    EXPECT_EQ(c.error, nullptr) << "no error";
    EXPECT_EQ(found, c.partitions);
  } catch (const DriveError& error) {
    // ASSERT rather than EXPECT, so a null expected text is never compared with the message on the
    // next line.
    ASSERT_NE(c.error, nullptr) << error.what();
    EXPECT_EQ(error.what(), with_dir(c.error));
  }
}

// The cases show the order of reads: mountinfo is read first, and mounts only when mountinfo is
// missing or unreadable. When both fail, one message gives both paths with their reasons,
// mountinfo's first. A bad filesystems file fails the whole call even when both tables are fine.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadPhysicalPartitions,
    ::testing::Values(
        ReadCase{"MountinfoFirst",
                 File::Text,
                 File::Text,
                 File::Text,
                 {"/dev/vda1 /", "/dev/sdb1 /media/RPI-RP2"},
                 nullptr},
        ReadCase{"OlderTableWhenMountinfoIsMissing",
                 File::Missing,
                 File::Text,
                 File::Text,
                 {"/dev/sdc1 /media/other"},
                 nullptr},
        ReadCase{"OlderTableWhenMountinfoCannotBeRead",
                 File::Folder,
                 File::Text,
                 File::Text,
                 {"/dev/sdc1 /media/other"},
                 nullptr},
        ReadCase{"NeitherTable",
                 File::Missing,
                 File::Folder,
                 File::Text,
                 {},
                 "Cannot read the mount table <dir>/mountinfo: No such file or directory; nor "
                 "<dir>/mounts: Is a directory"},
        ReadCase{"NoFileSystemList",
                 File::Text,
                 File::Text,
                 File::Missing,
                 {},
                 "Cannot read <dir>/filesystems: No such file or directory"},
        ReadCase{"UnreadableFileSystemList",
                 File::Text,
                 File::Text,
                 File::Folder,
                 {},
                 "Cannot read <dir>/filesystems: Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovu::linux_mounts
