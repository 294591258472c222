#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "drive/uf2_drive.h"
#include "drive/write_chunks.h"
#include "support/fake_drive_platform.h"
#include "support/temp_dir.h"

namespace ovu {
namespace {

namespace fs = std::filesystem;
using testing::FakeDrivePlatform;
using testing::firmware_bytes;
using testing::read_file;
using testing::TempDir;
using testing::utf8_path;
using testing::write_file;

const char* const COPIED = "UF2 copied. Device will reboot in a moment.";

struct Step {
  std::uint64_t written;
  std::uint64_t total;
  bool operator==(const Step&) const = default;
};

void PrintTo(const Step& s, std::ostream* os) {
  *os << s.written << "/" << s.total;
}

struct NamingCase {
  const char* system;
  const char* mountpoint;
  const char* uf2_path;
  const char* destination;
};

TEST(CopyUf2ToMountNaming, DestinationIsTheMountJoinedWithTheBaseName) {
  const NamingCase cases[] = {
      {"Windows", "E:\\", "C:\\Users\\me\\fw\\filter.uf2", "E:\\filter.uf2"},
      {"Windows", "E:\\", "C:/Users/me/fw/slash.uf2", "E:\\slash.uf2"},
      {"Windows", "E:", "plain.uf2", "E:\\plain.uf2"},
      {"Linux", "/media/RPI-RP2/", "/home/me/fw/filter.uf2", "/media/RPI-RP2/filter.uf2"},
      {"Linux", "/media/RPI-RP2", "filter.uf2", "/media/RPI-RP2/filter.uf2"},
      // A backslash is an ordinary character in a Linux file name.
      {"Linux", "/media/RPI-RP2/", "/home/me/odd\\name.uf2", "/media/RPI-RP2/odd\\name.uf2"},
      {"Darwin", "/Volumes/RPI-RP2/", "/Users/me/fw.uf2", "/Volumes/RPI-RP2/fw.uf2"},
  };
  const std::string data = firmware_bytes(100);
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " " + c.uf2_path);
    FakeDrivePlatform platform(c.system);
    copy_uf2_to_mount(c.mountpoint, c.uf2_path, data, nullptr, platform);
    ASSERT_EQ(platform.writes.size(), 1u);
    EXPECT_EQ(platform.writes[0].to, c.destination);
    EXPECT_EQ(platform.writes[0].data, data);
  }
}

TEST(JoinMountPath, OneSeparatorOfTheSystemsOwn) {
  FakeDrivePlatform windows("Windows");
  EXPECT_EQ(join_mount_path("E:", "INFO_UF2.TXT", windows), "E:\\INFO_UF2.TXT");
  EXPECT_EQ(join_mount_path("E:\\", "INFO_UF2.TXT", windows), "E:\\INFO_UF2.TXT");
  FakeDrivePlatform linux_platform("Linux");
  EXPECT_EQ(join_mount_path("/media/RPI-RP2", "INFO_UF2.TXT", linux_platform),
            "/media/RPI-RP2/INFO_UF2.TXT");
  FakeDrivePlatform mac("Darwin");
  EXPECT_EQ(join_mount_path("/Volumes/RPI-RP2/", "INFO_UF2.TXT", mac),
            "/Volumes/RPI-RP2/INFO_UF2.TXT");
}

// What the system layer says about the write reaches the caller unchanged;
// a system layer that fails this way cannot be made on this machine.
class CopyUf2ToMountOutcome : public ::testing::Test {
 protected:
  CopyResult copy() {
    return copy_uf2_to_mount(
        "/media/RPI-RP2/", "/home/me/fw.uf2", firmware_bytes(1000),
        [this](const std::string& l) { lines.push_back(l); }, platform);
  }
  FakeDrivePlatform platform{"Linux"};
  std::vector<std::string> lines;
};

TEST_F(CopyUf2ToMountOutcome, UnconfirmedLastChunkIsReturnedAsCopied) {
  platform.last_sync_error = "Cannot write /media/RPI-RP2/fw.uf2: Input/output error";
  const CopyResult result = copy();
  EXPECT_EQ(result.last_sync_error, platform.last_sync_error);
  EXPECT_EQ(lines, std::vector<std::string>{COPIED});
}

TEST_F(CopyUf2ToMountOutcome, ConfirmedWriteHasNoSyncError) {
  EXPECT_EQ(copy().last_sync_error, std::nullopt);
  EXPECT_EQ(lines, std::vector<std::string>{COPIED});
}

TEST_F(CopyUf2ToMountOutcome, WriteFailureReachesTheCallerWithoutLogLine) {
  platform.write_error = DriveError("Cannot write /media/RPI-RP2/fw.uf2: No space left on device");
  try {
    copy();
    ADD_FAILURE() << "no error";
  } catch (const DriveError& error) {
    EXPECT_STREQ(error.what(), platform.write_error->what());
  }
  EXPECT_TRUE(lines.empty());
}

// The rest writes real files through this system's own layer.
class CopyUf2ToMount : public ::testing::Test {
 protected:
  CopyResult copy(const std::string& mountpoint, const std::string& name, const std::string& data,
                  const WriteProgressFn& progress = {}) {
    return copy_uf2_to_mount(
        mountpoint, testing::utf8_text(fs::path("firmware") / utf8_path(name)), data,
        [this](const std::string& l) { lines.push_back(l); }, platform, progress);
  }

  DrivePlatform& platform = system_drive_platform();
  TempDir drive;
  std::vector<std::string> lines;
};

class CopyUf2ToMountNames : public CopyUf2ToMount,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(CopyUf2ToMountNames, BytesArriveUnchangedUnderTheFilesOwnName) {
  const std::string data = firmware_bytes();
  EXPECT_EQ(copy(drive.mount_path(), GetParam(), data).last_sync_error, std::nullopt);
  EXPECT_EQ(read_file(drive.path() / utf8_path(GetParam())), data);
  EXPECT_EQ(lines, std::vector<std::string>{COPIED});
}

INSTANTIATE_TEST_SUITE_P(Names, CopyUf2ToMountNames,
                         ::testing::Values("filter-wheel.uf2", "filter wheel v1.2.uf2",
                                           "прошивка ü.uf2", "固件✓.uf2"));

class CopyUf2ToMountProgress : public CopyUf2ToMount,
                               public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CopyUf2ToMountProgress, StepsRiseToTheSizeAfterTheBytesAreInTheFile) {
  const std::size_t size = GetParam();
  const std::string data = firmware_bytes(size);
  const fs::path destination = drive.path() / "fw.uf2";
  std::vector<Step> steps;
  copy(drive.mount_path(), "fw.uf2", data, [&](std::uint64_t written, std::uint64_t total) {
    steps.push_back({written, total});
    EXPECT_GE(fs::file_size(destination), written) << "reported before it was written";
  });
  EXPECT_TRUE(read_file(destination) == data);
  if (size == 0) {
    EXPECT_EQ(steps, (std::vector<Step>{Step{0, 0}}));
    return;
  }
  ASSERT_FALSE(steps.empty());
  std::uint64_t previous = 0;
  std::uint64_t added = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(step.total, size);
    EXPECT_GT(step.written, previous);
    added += step.written - previous;
    previous = step.written;
  }
  EXPECT_EQ(steps.back().written, size);
  EXPECT_EQ(added, size);
  const std::size_t chunk = write_chunk_size(size);
  EXPECT_EQ(steps.size(), (size + chunk - 1) / chunk);
  if (size > 64 * 1024) {
    EXPECT_GE(steps.size(), 2u) << "a file over one chunk moves in several steps";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopyUf2ToMountProgress,
                         ::testing::Values(0, 1, 64 * 1024 - 1, 64 * 1024, 64 * 1024 + 1,
                                           3 * 64 * 1024 + 17, (5 << 20) + 3));

TEST_F(CopyUf2ToMount, ReplacesAnExistingLongerFileByteForByte) {
  write_file(drive.path() / "fw.uf2", std::string(5 * 65536, 'x'));
  const std::string data = firmware_bytes(1000);
  copy(drive.mount_path(), "fw.uf2", data);
  EXPECT_EQ(read_file(drive.path() / "fw.uf2"), data);
}

struct Failure {
  const char* name;
  bool drive_exists;  // else it vanished before the write
  int error;          // the reason, as errno
};

class CopyUf2ToMountFailures : public CopyUf2ToMount,
                               public ::testing::WithParamInterface<Failure> {};

TEST_P(CopyUf2ToMountFailures, ReachTheCallerNamingPathAndReason) {
  const Failure& f = GetParam();
  std::string mountpoint = drive.mount_path();
  if (!f.drive_exists) {
    mountpoint = testing::utf8_text(drive.path() / "unplugged") +
                 static_cast<char>(fs::path::preferred_separator);
  } else {
    // A folder already takes the file's name.
    fs::create_directory(drive.path() / "fw.uf2");
  }
  const std::string failing_path = mountpoint + "fw.uf2";
  try {
    copy(mountpoint, "fw.uf2", firmware_bytes(100));
    ADD_FAILURE() << "no error";
  } catch (const DriveError& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find(failing_path), std::string::npos) << what;
#ifndef _WIN32
    EXPECT_NE(what.find(std::strerror(f.error)), std::string::npos) << what;
#else
    // Windows words its reasons its own way; there must be one.
    EXPECT_GT(what.size(), what.find(failing_path) + failing_path.size() + 2) << what;
#endif
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(fs::is_regular_file(drive.path() / "fw.uf2"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyUf2ToMountFailures,
                         ::testing::Values(Failure{"VanishedDrive", false, ENOENT},
                                           Failure{"NameTakenByAFolder", true, EISDIR}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovu
