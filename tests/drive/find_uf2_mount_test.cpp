#include <gtest/gtest.h>

#include <functional>

#include "drive/uf2_drive.h"
#include "support/fake_drive_platform.h"

namespace ovu {
namespace {

using testing::FakeDrivePlatform;

constexpr int ALWAYS = 1000;

struct SearchCase {
  const char* name;
  const char* system;
  std::function<void(FakeDrivePlatform&)> setup;
  std::vector<std::string> expected;
};

void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << c.name;
}

class FindUf2Mounts : public ::testing::TestWithParam<SearchCase> {};

TEST_P(FindUf2Mounts, FindsTheExpectedMountsInSearchOrder) {
  FakeDrivePlatform platform(GetParam().system);
  GetParam().setup(platform);
  EXPECT_EQ(find_uf2_mounts(platform), GetParam().expected);
}

const SearchCase SEARCH_CASES[] = {
    // Windows: the listed drive letters by volume label, then by marker file.
    {"WindowsLabelledLettersInLetterOrder",
     "Windows",
     [](FakeDrivePlatform& p) {
       p.drives({"C:\\", "D:\\", "F:\\"});
       p.labels = {{"C:\\", "Windows"}, {"D:\\", "VORN-RP2"}, {"F:\\", "RPI-RP2"}};
     },
     {"D:\\", "F:\\"}},
    {"WindowsEachTargetLabel",
     "Windows",
     [](FakeDrivePlatform& p) {
       p.drives({"G:\\"});
       p.labels = {{"G:\\", "RPI-RP2350"}};
     },
     {"G:\\"}},
    {"WindowsUnlistedLetterIsNotAsked",
     "Windows",
     [](FakeDrivePlatform& p) {
       // E: is a network share, or not mapped: the layer does not list it.
       p.paths = {"E:\\", "E:\\INFO_UF2.TXT"};
       p.drives({"F:\\"});
       p.labels = {{"E:\\", "RPI-RP2"}, {"F:\\", "VORN-RP2"}};
     },
     {"F:\\"}},
    {"WindowsUnlistedLetterIsNotFoundByLabelOrMarker",
     "Windows",
     [](FakeDrivePlatform& p) {
       p.paths = {"Z:\\", "Z:\\INFO_UF2.TXT", "Z:\\INDEX.HTM"};
       p.labels = {{"Z:\\", "RPI-RP2"}};
       p.drives({"C:\\"});
     },
     {}},
    {"WindowsFailingLabelQueryCountsAsNoLabel",
     "Windows",
     [](FakeDrivePlatform& p) {
       p.drives({"D:\\", "E:\\", "F:\\"});
       p.failing_labels = {"D:\\"};
       p.labels = {{"F:\\", "RPI-RP2"}};  // E: has no label at all
     },
     {"F:\\"}},
    {"WindowsLabelDifferingInCaseIsNotMatched",
     "Windows",
     [](FakeDrivePlatform& p) {
       p.drives({"E:\\", "F:\\"});
       p.labels = {{"E:\\", "rpi-rp2"}, {"F:\\", "Rpi-Rp2"}};
     },
     {}},
    {"WindowsLowerCaseLabelFoundByItsMarkerFile",
     "Windows",
     [](FakeDrivePlatform& p) {
       p.paths = {"E:\\INFO_UF2.TXT"};
       p.drives({"C:\\", "E:\\"});
       p.labels = {{"E:\\", "rpi-rp2"}};
     },
     {"E:\\"}},
    {"WindowsLabelSearchAddsMissingBackslash",
     "Windows",
     [](FakeDrivePlatform& p) {
       p.paths = {"H:\\INDEX.HTM"};
       p.mounted = {{"G:", "G:"}, {"H:", "H:"}};
       p.labels = {{"G:\\", "RPI-RP2"}};
     },
     {"G:\\", "H:\\"}},
    {"WindowsFallbackAddsMissingBackslash",
     "Windows",
     [](FakeDrivePlatform& p) {
       p.paths = {"H:\\INDEX.HTM"};
       p.mounted = {{"H:", "H:"}};
     },
     {"H:\\"}},
    {"WindowsDoesNotLookUnderVolumesOrByLabel",
     "Windows",
     [](FakeDrivePlatform& p) {
       p.paths = {"/Volumes", "/Volumes/RPI-RP2", "/dev/disk/by-label"};
       p.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
       p.mount("/dev/sdb1", "/media/RPI-RP2");
     },
     {}},

    // Linux: /dev/disk/by-label, then /Volumes, then the marker files.
    {"LinuxLabelledAndMounted",
     "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label"};
       p.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
       p.mount("/dev/sda1", "/");
       p.mount("/dev/sdb1", "/media/user/RPI-RP2");
     },
     {"/media/user/RPI-RP2/"}},
    {"LinuxMountPointAlreadyEndingInSlash",
     "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label"};
       p.link("/dev/disk/by-label/VORN-RP2", "/dev/sdc1");
       p.mount("/dev/sdc1", "/run/media/VORN-RP2/");
     },
     {"/run/media/VORN-RP2/"}},
    {"LinuxLabelledButNotMounted",
     "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label"};
       p.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
       p.mount("/dev/sda1", "/");
     },
     {}},
    {"LinuxLabelledButNotMountedLeavesTheFallback",
     "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label", "/mnt/other/INDEX.HTM"};
       p.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
       p.mount("/dev/sdd1", "/mnt/other");
     },
     {"/mnt/other/"}},
    {"LinuxUnresolvableLinkFallsThroughToVolumes",
     "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label", "/dev/disk/by-label/RPI-RP2", "/Volumes",
                  "/Volumes/RPI-RP2350"};
       p.mount("/dev/sdb1", "/media/RPI-RP2");
     },
     {"/Volumes/RPI-RP2350/"}},
    {"LinuxListingFailureInByLabelFallsThroughToMarkers",
     "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label", "/media/RPI-RP2/INFO_UF2.TXT"};
       p.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
       p.mount("/dev/sdb1", "/media/RPI-RP2");
       p.failing_listings = 1;
     },
     {"/media/RPI-RP2/"}},

    // macOS: /Volumes/{label}.
    {"MacVolumesFolder",
     "Darwin",
     [](FakeDrivePlatform& p) {
       p.paths = {"/Volumes", "/Volumes/VORN-RP2"};
     },
     {"/Volumes/VORN-RP2/"}},
    {"MacVolumesLabelDifferingInCase",
     "Darwin",
     [](FakeDrivePlatform& p) {
       p.paths = {"/Volumes", "/Volumes/rpi-rp2", "/Volumes/rpi-rp2/INDEX.HTM"};
       p.mount("/dev/disk4s1", "/Volumes/rpi-rp2");
     },
     {"/Volumes/rpi-rp2/"}},

    // The marker-file fallback.
    {"FallbackTakesListingOrderOverMarkerOrder",
     "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/mnt/a/INDEX.HTM", "/mnt/b/INFO_UF2.TXT"};
       p.mount("/dev/sda1", "/");
       p.mount("/dev/sdb1", "/mnt/a");
       p.mount("/dev/sdc1", "/mnt/b");
     },
     {"/mnt/a/", "/mnt/b/"}},
    {"FallbackSkipsAPartitionThatFails",
     "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/mnt/a/INFO_UF2.TXT", "/mnt/b/INFO_UF2.TXT"};
       p.failing_paths = {"/mnt/a/INFO_UF2.TXT"};
       p.mount("/dev/sdb1", "/mnt/a");
       p.mount("/dev/sdc1", "/mnt/b");
     },
     {"/mnt/b/"}},
    {"NothingAnywhere",
     "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label", "/Volumes"};
       p.mount("/dev/sda1", "/");
     },
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, FindUf2Mounts, ::testing::ValuesIn(SEARCH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FindUf2MountsFallback, TestsInfoUf2BeforeIndexOnEachPartitionInListingOrder) {
  FakeDrivePlatform platform("Linux");
  platform.mount("/dev/sdb1", "/mnt/a");
  platform.mount("/dev/sdc1", "/mnt/b/");
  EXPECT_TRUE(find_uf2_mounts(platform).empty());
  const std::vector<std::string> expected = {"/dev/disk/by-label",  "/Volumes",
                                             "/mnt/a/INFO_UF2.TXT", "/mnt/a/INDEX.HTM",
                                             "/mnt/b/INFO_UF2.TXT", "/mnt/b/INDEX.HTM"};
  EXPECT_EQ(platform.probes, expected);
}

TEST(FindUf2MountsFallback, ListingFailureReachesTheCaller) {
  for (const char* system : {"Linux", "Windows", "Darwin"}) {
    SCOPED_TRACE(system);
    FakeDrivePlatform platform(system);
    platform.failing_listings = ALWAYS;
    EXPECT_THROW(find_uf2_mounts(platform), DriveError);
    EXPECT_THROW(find_uf2_mount(platform), DriveError);
  }
}

// The single-drive form: the first drive the search finds, or none.
TEST(FindUf2Mount, TheFirstDriveTheSearchFinds) {
  FakeDrivePlatform windows("Windows");
  windows.drives({"C:\\", "D:\\", "F:\\"});
  windows.labels = {{"D:\\", "VORN-RP2"}, {"F:\\", "RPI-RP2"}};
  EXPECT_EQ(find_uf2_mount(windows), "D:\\");

  FakeDrivePlatform on_linux("Linux");
  on_linux.paths = {"/mnt/a/INDEX.HTM", "/mnt/b/INFO_UF2.TXT"};
  on_linux.mount("/dev/sdb1", "/mnt/a");
  on_linux.mount("/dev/sdc1", "/mnt/b");
  EXPECT_EQ(find_uf2_mount(on_linux), "/mnt/a/");

  FakeDrivePlatform none("Linux");
  none.mount("/dev/sda1", "/");
  EXPECT_EQ(find_uf2_mount(none), std::nullopt);
}

}  // namespace
}  // namespace ovu
