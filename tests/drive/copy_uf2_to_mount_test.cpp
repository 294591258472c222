#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fake_drive_platform.h"
#include "temp_dir.h"
#include "uf2_drive.h"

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
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " " + c.uf2_path);
    FakeDrivePlatform platform(c.system);
    copy_uf2_to_mount(c.mountpoint, c.uf2_path, nullptr, platform);
    ASSERT_EQ(platform.copies.size(), 1u);
    EXPECT_EQ(platform.copies[0].first, c.uf2_path);
    EXPECT_EQ(platform.copies[0].second, c.destination);
  }
}

// The rest copies real files through this system's own layer.
class CopyUf2ToMount : public ::testing::Test {
 protected:
  std::string make_source(const std::string& name, const std::string& data) {
    const fs::path path = source_dir.path() / utf8_path(name);
    write_file(path, data);
    return testing::utf8_text(path);
  }
  void copy(const std::string& mountpoint, const std::string& uf2_path) {
    copy_uf2_to_mount(mountpoint, uf2_path, [this](const std::string& l) { lines.push_back(l); });
  }

  TempDir source_dir;
  TempDir drive;
  std::vector<std::string> lines;
};

class CopyUf2ToMountNames : public CopyUf2ToMount,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(CopyUf2ToMountNames, BytesArriveUnchangedUnderTheFilesOwnName) {
  const std::string data = firmware_bytes();
  copy(drive.mount_path(), make_source(GetParam(), data));
  EXPECT_EQ(read_file(drive.path() / utf8_path(GetParam())), data);
  EXPECT_EQ(lines, std::vector<std::string>{COPIED});
}

INSTANTIATE_TEST_SUITE_P(Names, CopyUf2ToMountNames,
                         ::testing::Values("filter-wheel.uf2", "filter wheel v1.2.uf2",
                                           "прошивка ü.uf2", "固件✓.uf2"));

TEST_F(CopyUf2ToMount, ReplacesAnExistingFileOfThatName) {
  write_file(drive.path() / "fw.uf2", std::string(5 * 65536, 'x'));
  const std::string data = firmware_bytes(1000);
  copy(drive.mount_path(), make_source("fw.uf2", data));
  EXPECT_EQ(read_file(drive.path() / "fw.uf2"), data);
}

TEST_F(CopyUf2ToMount, PermissionsAndTimestampsAreNotCarriedOver) {
  const std::string source = make_source("fw.uf2", firmware_bytes(4096));
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 5);
  fs::last_write_time(utf8_path(source), old_time);
  fs::permissions(utf8_path(source), fs::perms::owner_read | fs::perms::group_read);

  const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  copy(drive.mount_path(), source);
  const fs::path copied = drive.path() / "fw.uf2";
  EXPECT_GT(fs::last_write_time(copied), before);
  EXPECT_NE(fs::status(copied).permissions() & fs::perms::owner_write, fs::perms::none);
  fs::permissions(utf8_path(source), fs::perms::owner_all);
}

struct Failure {
  const char* name;
  bool source_exists;
  bool drive_exists;
};

class CopyUf2ToMountFailures : public CopyUf2ToMount,
                               public ::testing::WithParamInterface<Failure> {};

TEST_P(CopyUf2ToMountFailures, ReachTheCallerNamingPathAndReason) {
  const Failure& f = GetParam();
  std::string source = testing::utf8_text(source_dir.path() / "fw.uf2");
  if (f.source_exists) {
    source = make_source("fw.uf2", firmware_bytes(100));
  }
  std::string mountpoint = drive.mount_path();
  if (!f.drive_exists) {
    mountpoint = testing::utf8_text(drive.path() / "unplugged") +
                 static_cast<char>(fs::path::preferred_separator);
  }
  const std::string failing_path = f.source_exists ? mountpoint + "fw.uf2" : source;
  try {
    copy(mountpoint, source);
    ADD_FAILURE() << "no error";
  } catch (const DriveError& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find(failing_path), std::string::npos) << what;
#ifndef _WIN32
    EXPECT_NE(what.find(std::strerror(ENOENT)), std::string::npos) << what;
#else
    EXPECT_GT(what.size(), what.find(failing_path) + failing_path.size() + 2) << what;
#endif
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(fs::exists(drive.path() / "fw.uf2"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyUf2ToMountFailures,
                         ::testing::Values(Failure{"MissingSource", false, true},
                                           Failure{"VanishedDrive", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovu
