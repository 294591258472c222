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
  std::optional<std::string> expected;
};

void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << c.name;
}

class FindUf2Mount : public ::testing::TestWithParam<SearchCase> {};

TEST_P(FindUf2Mount, FindsTheExpectedMount) {
  FakeDrivePlatform platform(GetParam().system);
  GetParam().setup(platform);
  EXPECT_EQ(find_uf2_mount(platform), GetParam().expected);
}

const SearchCase SEARCH_CASES[] = {
    // Windows: the listed drive letters by volume label, then by marker file.
    {"WindowsEarlierLetterWins", "Windows",
     [](FakeDrivePlatform& p) {
       p.drives({"C:\\", "D:\\", "F:\\"});
       p.labels = {{"C:\\", "Windows"}, {"D:\\", "VORN-RP2"}, {"F:\\", "RPI-RP2"}};
     },
     "D:\\"},
    {"WindowsEachTargetLabel", "Windows",
     [](FakeDrivePlatform& p) {
       p.drives({"G:\\"});
       p.labels = {{"G:\\", "RPI-RP2350"}};
     },
     "G:\\"},
    {"WindowsUnlistedLetterIsNotAsked", "Windows",
     [](FakeDrivePlatform& p) {
       // E: is a network share, or not mapped: the layer does not list it.
       p.paths = {"E:\\", "E:\\INFO_UF2.TXT"};
       p.drives({"F:\\"});
       p.labels = {{"E:\\", "RPI-RP2"}, {"F:\\", "VORN-RP2"}};
     },
     "F:\\"},
    {"WindowsUnlistedLetterIsNotFoundByLabelOrMarker", "Windows",
     [](FakeDrivePlatform& p) {
       p.paths = {"Z:\\", "Z:\\INDEX.HTM"};
       p.info_uf2("Z:\\INFO_UF2.TXT");
       p.labels = {{"Z:\\", "RPI-RP2"}};
       p.drives({"C:\\"});
     },
     std::nullopt},
    {"WindowsFailingLabelQueryCountsAsNoLabel", "Windows",
     [](FakeDrivePlatform& p) {
       p.drives({"D:\\", "E:\\", "F:\\"});
       p.failing_labels = {"D:\\"};
       p.labels = {{"F:\\", "RPI-RP2"}};  // E: has no label at all
     },
     "F:\\"},
    {"WindowsLabelDifferingInCaseIsNotMatched", "Windows",
     [](FakeDrivePlatform& p) {
       p.drives({"E:\\", "F:\\"});
       p.labels = {{"E:\\", "rpi-rp2"}, {"F:\\", "Rpi-Rp2"}};
     },
     std::nullopt},
    {"WindowsLowerCaseLabelFoundByItsMarkerFile", "Windows",
     [](FakeDrivePlatform& p) {
       p.info_uf2("E:\\INFO_UF2.TXT");
       p.drives({"C:\\", "E:\\"});
       p.labels = {{"E:\\", "rpi-rp2"}};
     },
     "E:\\"},
    {"WindowsLabelSearchAddsMissingBackslash", "Windows",
     [](FakeDrivePlatform& p) {
       p.paths = {"H:\\INDEX.HTM"};
       p.mounted = {{"G:", "G:"}, {"H:", "H:"}};
       p.labels = {{"G:\\", "RPI-RP2"}};
     },
     "G:\\"},
    {"WindowsFallbackAddsMissingBackslash", "Windows",
     [](FakeDrivePlatform& p) {
       p.info_uf2("H:\\INFO_UF2.TXT");
       p.mounted = {{"H:", "H:"}};
     },
     "H:\\"},
    {"WindowsDoesNotLookUnderVolumesOrByLabel", "Windows",
     [](FakeDrivePlatform& p) {
       p.paths = {"/Volumes", "/Volumes/RPI-RP2", "/dev/disk/by-label"};
       p.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
       p.mount("/dev/sdb1", "/media/RPI-RP2");
     },
     std::nullopt},

    // Linux: /dev/disk/by-label, then /Volumes, then the marker files.
    {"LinuxLabelledAndMounted", "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label"};
       p.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
       p.mount("/dev/sda1", "/");
       p.mount("/dev/sdb1", "/media/user/RPI-RP2");
     },
     "/media/user/RPI-RP2/"},
    {"LinuxMountPointAlreadyEndingInSlash", "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label"};
       p.link("/dev/disk/by-label/VORN-RP2", "/dev/sdc1");
       p.mount("/dev/sdc1", "/run/media/VORN-RP2/");
     },
     "/run/media/VORN-RP2/"},
    {"LinuxLabelledButNotMounted", "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label"};
       p.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
       p.mount("/dev/sda1", "/");
     },
     std::nullopt},
    {"LinuxLabelledButNotMountedLeavesTheFallback", "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label"};
       p.info_uf2("/mnt/other/INFO_UF2.TXT");
       p.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
       p.mount("/dev/sdd1", "/mnt/other");
     },
     "/mnt/other/"},
    {"LinuxUnresolvableLinkFallsThroughToVolumes", "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label", "/dev/disk/by-label/RPI-RP2", "/Volumes",
                  "/Volumes/RPI-RP2350"};
       p.mount("/dev/sdb1", "/media/RPI-RP2");
     },
     "/Volumes/RPI-RP2350/"},
    {"LinuxListingFailureInByLabelFallsThroughToMarkers", "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label"};
       p.info_uf2("/media/RPI-RP2/INFO_UF2.TXT");
       p.link("/dev/disk/by-label/RPI-RP2", "/dev/sdb1");
       p.mount("/dev/sdb1", "/media/RPI-RP2");
       p.failing_listings = 1;
     },
     "/media/RPI-RP2/"},

    // macOS: /Volumes/{label}.
    {"MacVolumesFolder", "Darwin",
     [](FakeDrivePlatform& p) {
       p.paths = {"/Volumes", "/Volumes/VORN-RP2"};
     },
     "/Volumes/VORN-RP2/"},
    {"MacVolumesLabelDifferingInCase", "Darwin",
     [](FakeDrivePlatform& p) {
       p.paths = {"/Volumes", "/Volumes/rpi-rp2"};
       p.info_uf2("/Volumes/rpi-rp2/INFO_UF2.TXT");
       p.mount("/dev/disk4s1", "/Volumes/rpi-rp2");
     },
     "/Volumes/rpi-rp2/"},

    // The marker-file fallback.
    {"FallbackTakesListingOrder", "Linux",
     [](FakeDrivePlatform& p) {
       p.info_uf2("/mnt/b/INFO_UF2.TXT");
       p.info_uf2("/mnt/c/INFO_UF2.TXT");
       p.mount("/dev/sda1", "/");
       p.mount("/dev/sdb1", "/mnt/b");
       p.mount("/dev/sdc1", "/mnt/c");
     },
     "/mnt/b/"},
    // Found by markers alone, a volume must hold a bootloader's INFO_UF2.TXT.
    {"IndexHtmAloneIsNotTheDrive", "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/mnt/a/INDEX.HTM", "/mnt/b/INDEX.HTM"};
       p.info_uf2("/mnt/b/INFO_UF2.TXT");
       p.mount("/dev/sdb1", "/mnt/a");
       p.mount("/dev/sdc1", "/mnt/b");
     },
     "/mnt/b/"},
    {"InfoUf2OfNoBootloaderIsNotTheDrive", "Linux",
     [](FakeDrivePlatform& p) {
       p.info_uf2("/mnt/a/INFO_UF2.TXT", "Shopping list\nOur Board-ID: 3\n");
       p.paths.insert("/mnt/a/INDEX.HTM");
       p.mount("/dev/sdb1", "/mnt/a");
     },
     std::nullopt},
    {"UnreadableInfoUf2IsNotTheDrive", "Windows",
     [](FakeDrivePlatform& p) {
       p.paths = {"E:\\INFO_UF2.TXT", "E:\\INDEX.HTM"};  // there, but nothing reads
       p.drives({"E:\\"});
     },
     std::nullopt},
    {"FallbackSkipsAPartitionThatFails", "Linux",
     [](FakeDrivePlatform& p) {
       p.info_uf2("/mnt/a/INFO_UF2.TXT");
       p.info_uf2("/mnt/b/INFO_UF2.TXT");
       p.failing_paths = {"/mnt/a/INFO_UF2.TXT"};
       p.mount("/dev/sdb1", "/mnt/a");
       p.mount("/dev/sdc1", "/mnt/b");
     },
     "/mnt/b/"},
    {"NothingAnywhere", "Linux",
     [](FakeDrivePlatform& p) {
       p.paths = {"/dev/disk/by-label", "/Volumes"};
       p.mount("/dev/sda1", "/");
     },
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, FindUf2Mount, ::testing::ValuesIn(SEARCH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FindUf2MountFallback, AsksOnlyForInfoUf2OnEachPartitionInListingOrder) {
  FakeDrivePlatform platform("Linux");
  platform.mount("/dev/sdb1", "/mnt/a");
  platform.mount("/dev/sdc1", "/mnt/b/");
  EXPECT_EQ(find_uf2_mount(platform), std::nullopt);
  const std::vector<std::string> expected = {"/dev/disk/by-label", "/Volumes",
                                             "/mnt/a/INFO_UF2.TXT", "/mnt/b/INFO_UF2.TXT"};
  EXPECT_EQ(platform.probes, expected);
}

TEST(ReadsAsUf2Info, FirstLineOrBoardId) {
  const struct {
    const char* text;
    bool bootloader;
  } cases[] = {
      {"UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\n", true},
      {"UF2 Bootloader", true},
      {"Model: Pico\r\nBoard-ID: RPI-RP2\r\n", true},
      {"Board-ID: RP2350", true},
      {"", false},
      {"Notes\nUF2 Bootloader v3.0\n", false},  // only as the first line
      {" Board-ID: RPI-RP2\n", false},
      {"Our Board-ID: 7\n", false},
      {"uf2 bootloader\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reads_as_uf2_info(c.text), c.bootloader);
  }
}

TEST(FindUf2MountFallback, ListingFailureReachesTheCaller) {
  for (const char* system : {"Linux", "Windows", "Darwin"}) {
    SCOPED_TRACE(system);
    FakeDrivePlatform platform(system);
    platform.failing_listings = ALWAYS;
    EXPECT_THROW(find_uf2_mount(platform), DriveError);
  }
}

}  // namespace
}  // namespace ovu
