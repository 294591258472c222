// The whole update with the real libusb (usb_libusb.cpp) as the job's USB:
// the bench's board answers on the serial side and shows its drive as in the
// other job tests, and while it is in its bootloader its boot ROM is a
// device on a umockdev bus at the board's own location, which libusb learns
// of by hotplug as on a real machine. No USB hardware here, so only the
// device is simulated; the preload is linked into this process.

// Ahead of Qt: GLib names a member "signals", which Qt defines away.
#include "support/umockdev_usbdevfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "firmware/boot_rom_image.h"
#include "sim/simulated_rp2040.h"
#include "sim/uf2_image.h"
#include "support/qt_printers.h"
#include "support/recording_reporter.h"
#include "support/targets.h"
#include "support/temp_dir.h"
#include "update/update_job.h"
#include "usb/usb_flash.h"

namespace ovu {
namespace {

using testing::RecordingReporter;
using testing::SimulatedBench;
using testing::SimulatedBoard;
using testing::UsbdevfsHandler;
using End = UpdateOutcome::End;

class UmockdevJob : public ::testing::Test {
 protected:
  void SetUp() override {
    _testbed = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment()) << "the umockdev preload is not linked in";
    add_to_bus(testing::usb_device_record(1, {}, 1, testing::hub_descriptors()));
    add_to_bus(testing::usb_device_record(1, {1}, 2, testing::hub_descriptors()));
    _usb = make_libusb_facility();
    // After the bench's own listener, so the board's mode is already this moment's.
    _listener = clock.on_advance([this](double) { follow_board(); });
  }
  void TearDown() override {
    clock.remove_listener(_listener);
    _usb.reset();
    g_object_unref(_testbed);
    _handlers.clear();
  }

  SimulatedBoard& add_board() {
    _board = &bench.add({});
    bench.tick();
    return *_board;
  }

  SimulatedBoard& add_board(const SimulatedBoard::Config& config) {
    _board = &bench.add(config);
    bench.tick();
    return *_board;
  }

  UpdateOutcome update(const std::string& bytes, FlashVia via = FlashVia::automatic,
                       const std::string& name = "fw.uf2") {
    const auto path = dir.path() / name;
    testing::write_file(path, bytes);
    UpdateServices services{serial, bench.drive(), clock};
    services.usb = _usb.get();
    UpdateJob job(services, reporter);
    UpdateRequest request{
        testing::port_target(QString::fromStdString(_board->config().port),
                             QString::fromStdString(_board->config().serial_number)),
        QString::fromStdString(path.string()), bytes};
    request.via = via;
    return job.run(request);
  }

  bool logged(const QString& line) const {
    return std::find(reporter.lines.begin(), reporter.lines.end(), line) != reporter.lines.end();
  }

  testing::FakeClock clock;
  testing::FakeSerial serial{clock};
  SimulatedBench bench{serial, clock};
  testing::TempDir dir;
  RecordingReporter reporter;
  const std::string image = testing::make_uf2(testing::RP2040_FAMILY, "2.0.0", 40);
  // Where libusb listed the boot ROM, each time it appeared.
  std::vector<std::string> listed_at;

 private:
  void add_to_bus(const std::string& record) {
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(_testbed, record.c_str(), &error))
        << (error ? error->message : "");
  }

  // The boot ROM is on the bus exactly while the board is in its bootloader,
  // at the address of that enumeration. Runs on the job's thread only: the
  // boot ROM spends no clock time, so the testbed's worker never advances it.
  void follow_board() {
    if (_board == nullptr) {
      return;
    }
    testing::SimBootRom& rom = _board->boot_rom();
    const bool wanted = _board->mode() == SimulatedBoard::Mode::bootloader && !rom.gone;
    if (_shown && (!wanted || *_shown != rom.address)) {
      const std::string syspath = testing::usb_sysfs_path(rom.bus, rom.port_path);
      // remove_device() sends no "remove" of its own.
      umockdev_testbed_uevent(_testbed, syspath.c_str(), "remove");
      umockdev_testbed_remove_device(_testbed, syspath.c_str());
      umockdev_testbed_detach_ioctl(
          _testbed, ("/dev/" + testing::usb_node(rom.bus, *_shown)).c_str(), nullptr);
      wait_until_listed(rom.bus, *_shown, false);
      _shown.reset();
    }
    if (wanted && !_shown) {
      _handlers.push_back(std::make_unique<UsbdevfsHandler>(testing::served_by(rom)));
      ASSERT_TRUE(umockdev_testbed_attach_ioctl(
          _testbed, ("/dev/" + testing::usb_node(rom.bus, rom.address)).c_str(),
          _handlers.back()->base(), nullptr));
      // Under the preload this sends the "add" uevent.
      add_to_bus(
          testing::usb_device_record(rom.bus, rom.port_path, rom.address, rom.descriptors()));
      _shown = rom.address;
      wait_until_listed(rom.bus, rom.address, true);
    }
  }

  // libusb takes in hotplug events on a thread of its own; the job's clock
  // is virtual, so each change waits here until libusb's list shows it.
  void wait_until_listed(std::uint8_t bus, std::uint8_t address, bool present) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      const auto devices = _usb->list_devices(std::nullopt);
      const auto it = std::find_if(devices.begin(), devices.end(), [&](const UsbDeviceInfo& d) {
        return d.handle == ((std::uint64_t{bus} << 8) | address);
      });
      if ((it != devices.end()) == present) {
        if (present) {
          listed_at.push_back(usb_location(it->bus, it->port_path));
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "libusb never saw device " << int(address) << (present ? " come" : " go");
  }

  UMockdevTestbed* _testbed = nullptr;
  std::vector<std::unique_ptr<UsbdevfsHandler>> _handlers;
  std::unique_ptr<UsbFacility> _usb;
  int _listener = 0;
  SimulatedBoard* _board = nullptr;
  std::optional<std::uint8_t> _shown;  // the address it is on the bus at
};

TEST_F(UmockdevJob, WrittenOverUsbReadBackAndRebootedIntoTheNewFirmware) {
  SimulatedBoard& board = add_board();
  const UpdateOutcome outcome = update(image);
  EXPECT_EQ(outcome.end, End::done);
  EXPECT_TRUE(outcome.confirmed);
  EXPECT_EQ(outcome.new_version, QString("2.0.0"));
  EXPECT_EQ(board.version(), "2.0.0");
  EXPECT_EQ(board.usb_flashes(), 1);
  EXPECT_EQ(board.flashes(), 1) << "not copied onto the drive as well";
  EXPECT_THAT(listed_at, ::testing::ElementsAre(board.usb_location()));
  const QString kib = QString::number((40 * 256 + 1023) / 1024);
  EXPECT_THAT(reporter.lines,
              ::testing::IsSupersetOf(
                  {QString::fromUtf8("Writing fw.uf2 to the RP2040 bootloader over USB \u2026"),
                   QString::fromUtf8("Verifying \u2026"),
                   "Verified: " + kib + " KiB written and read back."}));
  EXPECT_TRUE(std::none_of(reporter.lines.begin(), reporter.lines.end(),
                           [](const QString& line) { return line.startsWith("Copying "); }));
  std::vector<std::uint8_t> expected, in_flash;
  for (const FlashRange& range : flash_ranges(image, {RP2040_FAMILY_ID})) {
    expected.insert(expected.end(), range.bytes.begin(), range.bytes.end());
    for (std::size_t i = 0; i < range.bytes.size(); ++i) {
      in_flash.push_back(board.boot_rom().flash_at(range.address + std::uint32_t(i)));
    }
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(in_flash, expected) << "the image byte for byte in flash";
}

TEST_F(UmockdevJob, AReadBackThatDiffersInOneByteStopsBeforeTheReboot) {
  SimulatedBoard& board = add_board();
  board.boot_rom().corrupt_read_at = 0x10000123;
  const UpdateOutcome outcome = update(image);
  EXPECT_EQ(outcome.end, End::copy_failed);
  ASSERT_TRUE(outcome.notice);
  EXPECT_EQ(outcome.notice->kind, Notice::Kind::critical);
  EXPECT_EQ(outcome.notice->title, "Verify failed");
  EXPECT_EQ(outcome.notice->text,
            "The board's flash does not match fw.uf2 at 0x10000123. The board is still in its "
            "bootloader; try again.");
  EXPECT_FALSE(board.boot_rom().reboot) << "never rebooted into a bad image";
  EXPECT_EQ(board.mode(), SimulatedBoard::Mode::bootloader);
  EXPECT_EQ(board.flashes(), 0);
  EXPECT_FALSE(outcome.confirmed);
}

TEST_F(UmockdevJob, AClaimRefusedAsBusyFallsBackToTheDrive) {
  SimulatedBoard& board = add_board();
  board.boot_rom().claim_error = UsbError::busy;
  const UpdateOutcome outcome = update(image);
  EXPECT_EQ(outcome.end, End::done);
  EXPECT_TRUE(outcome.confirmed);
  EXPECT_TRUE(
      logged("USB path not available: the interface is busy (used by another program or "
             "driver); using the drive."));
  EXPECT_TRUE(logged("UF2 drive found at: " + QString::fromStdString(board.mount_path())));
  EXPECT_EQ(board.usb_flashes(), 0);
  EXPECT_EQ(board.flashes(), 1);
  EXPECT_EQ(board.version(), "2.0.0");
  EXPECT_TRUE(board.boot_rom().erases.empty()) << "nothing erased before the drive took over";
}

// Firmware the Pico SDK really made (../shared/fixtures), through the whole
// job on both paths, onto a board whose flash holds old firmware (0x5A) and
// whose boot ROM wraps addresses past its 4 MiB as a real one does.
struct Fixture {
  const char* name;
  Chip chip;
  bool in_flash;  // false: runs from SRAM
};

const Fixture kFixtures[] = {
    {"rp2040_blink", Chip::rp2040, true},       {"rp2040_big", Chip::rp2040, true},
    {"rp2040_noflash", Chip::rp2040, false},    {"rp2350_arm_blink", Chip::rp2350, true},
    {"rp2350_arm_big", Chip::rp2350, true},     {"rp2350_arm_noflash", Chip::rp2350, false},
    {"rp2350_riscv_blink", Chip::rp2350, true},
};

std::string fixture_bytes(const std::string& file) {
  const auto path = std::filesystem::path(OVU_FIXTURES) / file;
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "0x10000000-0x10001B00, 0x...": the runs of sectors that differ from `old`.
std::string changed_sectors(const std::vector<std::uint8_t>& flash, std::uint8_t old) {
  std::string text;
  std::optional<std::uint32_t> start;
  for (std::uint32_t sector = 0; sector <= flash.size() / 4096; ++sector) {
    const bool changed =
        sector < flash.size() / 4096 &&
        std::any_of(flash.begin() + sector * 4096, flash.begin() + (sector + 1) * 4096,
                    [old](std::uint8_t b) { return b != old; });
    if (changed && !start) {
      start = sector;
    } else if (!changed && start) {
      char run[64];
      std::snprintf(run, sizeof run, "%s0x%08X-0x%08X (%u sectors)", text.empty() ? "" : ", ",
                    0x10000000 + *start * 4096, 0x10000000 + sector * 4096, sector - *start);
      text += run;
      start.reset();
    }
  }
  return text.empty() ? "none" : text;
}

class SdkFixture : public UmockdevJob,
                   public ::testing::WithParamInterface<std::tuple<Fixture, FlashVia>> {};

TEST_P(SdkFixture, IsFlashedExactlyAndNothingElseIsErased) {
  constexpr std::uint8_t kOld = 0x5A;
  const auto [fixture, via] = GetParam();
  {
    {
      const bool over_usb = via == FlashVia::automatic;
      const std::string uf2 = fixture_bytes(std::string(fixture.name) + ".uf2");
      const std::string bin = fixture_bytes(std::string(fixture.name) + ".bin");
      ASSERT_FALSE(uf2.empty());
      SimulatedBoard::Config config;
      config.bootloader = fixture.chip == Chip::rp2040 ? SimulatedBoard::Bootloader::rp2040
                                                       : SimulatedBoard::Bootloader::rp2350;
      SimulatedBoard& board = add_board(config);
      testing::SimBootRom& rom = board.boot_rom();
      rom.wraps = true;
      std::fill(rom.flash.begin(), rom.flash.end(), kOld);

      const UpdateOutcome outcome = update(uf2, via, std::string(fixture.name) + ".uf2");
      EXPECT_EQ(outcome.end, End::done)
          << (outcome.notice ? outcome.notice->text.toStdString() : outcome.error.toStdString());
      EXPECT_EQ(board.flashes(), 1);
      // SRAM images go to the drive whatever the path asked for.
      EXPECT_EQ(board.usb_flashes(), over_usb && fixture.in_flash ? 1 : 0);
      const std::vector<std::uint8_t>& flash = board.boot_rom().flash;
      if (fixture.in_flash) {
        EXPECT_TRUE(std::equal(bin.begin(), bin.end(), flash.begin(), [](char a, std::uint8_t b) {
          return std::uint8_t(a) == b;
        })) << "the flash holds the .bin from 0x10000000 on";
      }
      // Nothing erased outside the sectors the image touches; the last
      // sector (where the E10 block would wrap to) keeps the old bytes.
      const std::size_t touched = fixture.in_flash ? (bin.size() + 4095) / 4096 * 4096 : 0;
      EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(touched), flash.end(),
                              [](std::uint8_t b) { return b == kOld; }))
          << "flash changed past the image's sectors";
      for (const auto& command : board.boot_rom().commands) {
        EXPECT_FALSE(command.id == 0x05 && command.args[0] >= 0x10400000)
            << "a WRITE at 0x" << std::hex << command.args[0];
      }
      const auto image = boot_rom_image(uf2, fixture.chip, families_taken(fixture.chip));
      ASSERT_TRUE(image && image->family);
      std::uint32_t low = ~0u, high = 0;
      for (const BootRomBlock& block : image->blocks) {
        low = std::min(low, block.address);
        high = std::max(high, block.address + std::uint32_t(block.payload.size()));
      }
      const auto ignored = ignored_blocks(uf2);
      std::printf(
          "%-20s %-5s family %s (0x%08X), %zu blocks at 0x%08X-0x%08X, %zu ignored; sectors "
          "written: %s\n",
          fixture.name, over_usb ? "USB" : "drive", family_name(*image->family).c_str(),
          *image->family, image->blocks.size(), low, high,
          static_cast<std::size_t>(std::count(ignored.begin(), ignored.end(), true)),
          changed_sectors(flash, kOld).c_str());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Both, SdkFixture,
                         ::testing::Combine(::testing::ValuesIn(kFixtures),
                                            ::testing::Values(FlashVia::drive,
                                                              FlashVia::automatic)),
                         [](const ::testing::TestParamInfo<SdkFixture::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == FlashVia::drive ? "_drive" : "_usb");
                         });

}  // namespace
}  // namespace ovu
