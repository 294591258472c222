// The production Windows layer on drive letters that Wine maps to folders,
// with labels from each folder's .windows-label. scripts/test.d/windows.sh
// sets the drives up and names them in OVU_WIN_* variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "temp_dir.h"
#include "uf2_drive.h"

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
    target = env("OVU_WIN_TARGET_DRIVE");          // labelled "RPI-RP2"
    lower_case = env("OVU_WIN_LOWERCASE_DRIVE");   // labelled "rpi-rp2", earlier letter
    unmapped = env("OVU_WIN_UNMAPPED_DRIVE");      // between the two, not mapped
    target_folder = env("OVU_WIN_TARGET_FOLDER");  // the target's folder, as a Windows path
    if (target.empty() || lower_case.empty() || unmapped.empty() || target_folder.empty()) {
      GTEST_SKIP() << "No mapped test drives: run through scripts/test.d/windows.sh";
    }
  }
  std::string target, lower_case, unmapped, target_folder;
};

TEST_F(MappedDrives, VolumeLabelsAreReadFromTheDriveRoots) {
  EXPECT_EQ(_get_volume_label_windows(target + ":\\"), "RPI-RP2");
  EXPECT_EQ(_get_volume_label_windows(lower_case + ":\\"), "rpi-rp2");
  EXPECT_EQ(_get_volume_label_windows(unmapped + ":\\"), std::nullopt);
  EXPECT_FALSE(system_drive_platform().exists(unmapped + ":\\"));
}

TEST_F(MappedDrives, SearchFindsTheLabelledLetterPastLowerCaseAndUnmappedOnes) {
  ASSERT_LT(lower_case, unmapped);
  ASSERT_LT(unmapped, target);
  EXPECT_EQ(find_uf2_mount(), target + ":\\");
}

TEST_F(MappedDrives, CopyLandsByteForByteOnTheDriveUnderANonAsciiName) {
  testing::TempDir source_dir;
  const std::string name = "Filterrad-Firmware ä ✓.uf2";
  const std::string data = testing::firmware_bytes();
  const fs::path source = source_dir.path() / testing::utf8_path(name);
  testing::write_file(source, data);
  std::vector<std::string> lines;
  copy_uf2_to_mount(target + ":\\", testing::utf8_text(source),
                    [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines, std::vector<std::string>{"UF2 copied. Device will reboot in a moment."});
  // Read back through the folder behind the letter, not the letter itself.
  EXPECT_EQ(testing::read_file(testing::utf8_path(target_folder) / testing::utf8_path(name)), data);
}

}  // namespace
}  // namespace ovu
