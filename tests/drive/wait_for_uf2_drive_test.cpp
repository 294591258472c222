#include <gtest/gtest.h>

#include "drive/uf2_drive.h"
#include "support/fake_clock.h"
#include "support/fake_drive_platform.h"

namespace ovu {
namespace {

using testing::FakeClock;
using testing::FakeDrivePlatform;

// The single-drive wait over the search (find_uf2_mounts, tested with the
// search table): polls every half second until the time limit.
class WaitForUf2Drive : public ::testing::Test {
 protected:
  // The bootloader drive, as it shows up once the device has rebooted.
  void plug_in() {
    platform.mount("/dev/sda1", "/");
    platform.mount("/dev/sdb1", "/media/RPI-RP2");
    platform.info_uf2("/media/RPI-RP2/INFO_UF2.TXT");
  }
  std::optional<std::string> wait(int timeout_s) {
    return wait_for_uf2_drive(
        timeout_s, [this](const std::string& line) { lines.push_back(line); }, platform, clock);
  }

  FakeDrivePlatform platform{"Linux"};
  FakeClock clock;
  std::vector<std::string> lines;
};

TEST_F(WaitForUf2Drive, DriveAppearingLaterIsFoundAtTheNextPoll) {
  const double start = clock.now_s();
  bool plugged = false;
  clock.on_advance([&](double now) {
    if (!plugged && now - start >= 3.2) {
      plug_in();
      plugged = true;
    }
  });
  EXPECT_EQ(wait(16), "/media/RPI-RP2/");
  EXPECT_EQ(clock.now_s() - start, 3.5);
  EXPECT_EQ(clock.sleeps, std::vector<double>(7, 0.5));
  EXPECT_EQ(lines, std::vector<std::string>{"UF2 drive found at: /media/RPI-RP2/"});
}

TEST_F(WaitForUf2Drive, NoDriveGivesAbsentAfterTheTimeLimitWithoutLogging) {
  platform.mount("/dev/sda1", "/");
  const double start = clock.now_s();
  EXPECT_EQ(wait(16), std::nullopt);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(clock.sleeps, std::vector<double>(32, 0.5));
  EXPECT_EQ(clock.now_s() - start, 16.0);
  EXPECT_EQ(platform.listings, 32);
}

}  // namespace
}  // namespace ovu
