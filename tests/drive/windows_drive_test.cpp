// The production Windows layer on drive letters that Wine maps to folders,
// with labels from each folder's .windows-label and drive types from Wine's
// registry. scripts/test.d/windows.sh sets the drives up and names them in
// OVU_WIN_* variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "drive/uf2_drive.h"
#include "support/temp_dir.h"

namespace ovu {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class MappedDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    lower_case = env("OVU_WIN_LOWERCASE_DRIVE");   // removable, "rpi-rp2", INDEX.HTM only
    unmapped = env("OVU_WIN_UNMAPPED_DRIVE");      // not mapped
    network = env("OVU_WIN_NETWORK_DRIVE");        // a share labelled "RPI-RP2", with INFO_UF2.TXT
    target = env("OVU_WIN_TARGET_DRIVE");          // fixed, labelled "RPI-RP2", the last letter
    target_folder = env("OVU_WIN_TARGET_FOLDER");  // the target's folder, as a Windows path
    if (target.empty() || lower_case.empty() || unmapped.empty() || network.empty() ||
        target_folder.empty()) {
      GTEST_SKIP() << "No mapped test drives: run through scripts/test.d/windows.sh";
    }
  }
  std::vector<std::string> listed_roots() {
    std::vector<std::string> roots;
    for (const Partition& partition : platform.partitions()) {
      roots.push_back(partition.mountpoint);
    }
    return roots;
  }
  static bool has(const std::vector<std::string>& roots, const std::string& root) {
    return std::find(roots.begin(), roots.end(), root) != roots.end();
  }

  DrivePlatform& platform = system_drive_platform();
  std::string lower_case, unmapped, network, target, target_folder;
};

TEST_F(MappedDrives, VolumeLabelsAreReadFromTheDriveRoots) {
  EXPECT_EQ(_get_volume_label_windows(target + ":\\"), "RPI-RP2");
  EXPECT_EQ(_get_volume_label_windows(lower_case + ":\\"), "rpi-rp2");
  EXPECT_EQ(_get_volume_label_windows(unmapped + ":\\"), std::nullopt);
  EXPECT_FALSE(platform.exists(unmapped + ":\\"));
}

TEST_F(MappedDrives, NetworkShareIsNotListedThoughItLooksLikeTheDrive) {
  // Label and marker file are there: only its type keeps the share out.
  ASSERT_EQ(_get_volume_label_windows(network + ":\\"), "RPI-RP2");
  ASSERT_TRUE(platform.exists(network + ":\\INFO_UF2.TXT"));
  const std::vector<std::string> roots = listed_roots();
  EXPECT_FALSE(has(roots, network + ":\\"));
  EXPECT_FALSE(has(roots, unmapped + ":\\"));
  EXPECT_TRUE(has(roots, lower_case + ":\\")) << "a removable drive is listed";
  EXPECT_TRUE(has(roots, target + ":\\")) << "a fixed drive is listed";
}

TEST_F(MappedDrives, SearchFindsTheLabelledLetterPastLowerCaseUnmappedAndNetworkOnes) {
  ASSERT_LT(lower_case, unmapped);
  ASSERT_LT(unmapped, network);
  ASSERT_LT(network, target);
  EXPECT_EQ(find_uf2_mounts(platform), std::vector<std::string>{target + ":\\"});
}

TEST_F(MappedDrives, IndexHtmAloneDoesNotMakeADriveTheBootloaders) {
  ASSERT_TRUE(platform.exists(lower_case + ":\\INDEX.HTM"));
  EXPECT_EQ(find_uf2_mounts(platform), std::vector<std::string>{target + ":\\"});
}

TEST_F(MappedDrives, WriteLandsByteForByteOnTheDriveUnderANonAsciiName) {
  const std::string name = "Filterrad-Firmware ä ✓.uf2";
  const fs::path on_drive = testing::utf8_path(target_folder) / testing::utf8_path(name);
  // An older, longer file of that name is replaced.
  testing::write_file(on_drive, std::string(400 * 1024, 'x'));
  const std::string data = testing::firmware_bytes();
  std::vector<std::string> lines;
  std::vector<std::uint64_t> steps;
  const CopyResult result = copy_uf2_to_mount(
      target + ":\\", "C:\\firmware\\" + name, data,
      [&](const std::string& line) { lines.push_back(line); }, platform,
      [&](std::uint64_t written, std::uint64_t total) {
        EXPECT_EQ(total, data.size());
        steps.push_back(written);
      });
  EXPECT_EQ(result.last_sync_error, std::nullopt);
  EXPECT_EQ(lines, std::vector<std::string>{"UF2 copied. Device will reboot in a moment."});
  ASSERT_GE(steps.size(), 2u);
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  EXPECT_EQ(steps.back(), data.size());
  // Read back through the folder behind the letter, not the letter itself.
  EXPECT_TRUE(testing::read_file(on_drive) == data);
}

}  // namespace
}  // namespace ovu
