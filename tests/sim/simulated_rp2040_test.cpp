// The simulated boards themselves, driven the way the updater drives real
// ones: through the serial facility, the drive layer and virtual time. The
// serial side is fake because no USB board can be attached here; the drives
// are real folders written with real file writes.
#include "sim/simulated_rp2040.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "sim/uf2_image.h"
#include "usb/boot_rom.h"
#include "usb/usb_flash.h"

namespace ovu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Board = SimulatedBoard;
using Mode = SimulatedBoard::Mode;

std::vector<std::string> ports(FakeSerial& serial) {
  std::vector<std::string> out;
  for (const auto& port : serial.list_ports()) {
    out.push_back(port.device);
  }
  return out;
}

std::vector<std::string> mounted_nodes(SimulatedBench& bench) {
  std::vector<std::string> out;
  for (const auto& partition : bench.drive().partitions()) {
    out.push_back(partition.device);
  }
  return out;
}

// The 1200-baud touch as the updater does it.
void touch(FakeSerial& serial, const std::string& port) {
  auto line = serial.open(port, 1200, 0.3);
  line->set_dtr(false);
  line->close();
}

// The version the board on `port` reports, read as the updater reads it.
std::string reported_version(FakeSerial& serial, const std::string& port) {
  auto line = serial.open(port, 115200, 0.35);
  line->write("FW\n");
  const std::string answer = line->read(4096);
  line->close();
  const std::string key = "Firmware version: ";
  const auto at = answer.find(key);
  if (at == std::string::npos) {
    return "(no version in \"" + answer + "\")";
  }
  const auto start = at + key.size();
  return answer.substr(start, answer.find('\r', start) - start);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void copy_onto(SimulatedBench& bench, const Board& board, const std::string& image) {
  bench.drive().write_file_data(board.mount_path() + "fw.uf2", image, {});
}

Board::Config board_at(const std::string& port, const std::string& serial_number) {
  Board::Config config;
  config.port = port;
  config.serial_number = serial_number;
  return config;
}

class Bench : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeSerial serial{clock};
  SimulatedBench bench{serial, clock};
};

TEST_F(Bench, TouchedBoardAloneGoesToItsBootloaderFlashesAndReturns) {
  bench.other_ports = {{"/dev/ttyS0", {}, {}, {}, {}, "ttyS0", {}}};
  Board& a = bench.add(board_at("/dev/ttyACM0", "AAAA000000000001"));
  Board::Config b_config = board_at("/dev/ttyACM1", "");
  b_config.bootloader = Board::Bootloader::rp2350;
  Board& b = bench.add(b_config);
  bench.tick();

  const auto listing = serial.list_ports();
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0].device, "/dev/ttyS0");
  EXPECT_EQ(listing[1].device, "/dev/ttyACM0");
  EXPECT_EQ(listing[1].serial_number, std::optional<std::string>("AAAA000000000001"));
  EXPECT_EQ(listing[2].device, "/dev/ttyACM1");
  EXPECT_EQ(listing[2].serial_number, std::nullopt) << "a board without a serial number";
  EXPECT_THAT(mounted_nodes(bench), ElementsAre("/dev/nvme0n1p2"));

  touch(serial, "/dev/ttyACM0");
  EXPECT_THAT(ports(serial), ElementsAre("/dev/ttyS0", "/dev/ttyACM1"));
  EXPECT_EQ(a.mode(), Mode::rebooting_to_bootloader);
  EXPECT_EQ(b.mode(), Mode::application);
  clock.advance(a.config().to_bootloader_s - 0.1);
  EXPECT_THAT(mounted_nodes(bench), ElementsAre("/dev/nvme0n1p2")) << "not yet";
  clock.advance(0.1);
  EXPECT_THAT(mounted_nodes(bench), ElementsAre("/dev/nvme0n1p2", a.device_node()));
  EXPECT_EQ(a.device_node(), "/dev/sdz1");
  EXPECT_EQ(read_text(a.drive_folder() / "INFO_UF2.TXT"), kRp2040InfoUf2);
  EXPECT_TRUE(bench.drive().exists("/dev/disk/by-label/RPI-RP2"));
  EXPECT_EQ(bench.drive().real_path("/dev/disk/by-label/RPI-RP2"), "/dev/sdz1");
  EXPECT_FALSE(bench.drive().exists("/dev/disk/by-label/RP2350")) << "b is not in its bootloader";

  const std::string image = make_uf2(RP2040_FAMILY, "2.0.0");
  copy_onto(bench, a, image);
  clock.advance(0.01);
  EXPECT_EQ(a.flashes(), 1);
  EXPECT_EQ(a.flashed_image, image);
  EXPECT_EQ(b.flashes(), 0);
  EXPECT_FALSE(std::filesystem::exists(a.drive_folder())) << "the drive goes when it flashes";
  EXPECT_THAT(mounted_nodes(bench), ElementsAre("/dev/nvme0n1p2"));
  EXPECT_THAT(ports(serial), ElementsAre("/dev/ttyS0", "/dev/ttyACM1"));

  clock.advance(a.config().to_application_s);
  EXPECT_THAT(ports(serial), ElementsAre("/dev/ttyS0", "/dev/ttyACM0", "/dev/ttyACM1"));
  EXPECT_EQ(reported_version(serial, "/dev/ttyACM0"), "2.0.0");
  EXPECT_EQ(reported_version(serial, "/dev/ttyACM1"), "1.0.0");
}

struct ReturnCase {
  const char* name;
  std::string returned_port;
  std::optional<std::string> reported_version_after_flash;
  std::string expected_port;
  std::string expected_version;
};

TEST(Boards, FlashedBoardReturnsOnItsPortWithItsVersion) {
  const ReturnCase cases[] = {
      {"same port, image version", "", std::nullopt, "/dev/ttyACM0", "2.0.0"},
      {"another port", "/dev/ttyACM4", std::nullopt, "/dev/ttyACM4", "2.0.0"},
      {"another version than the image's", "", "1.9.9", "/dev/ttyACM0", "1.9.9"},
  };
  for (const ReturnCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeSerial serial{clock};
    SimulatedBench bench{serial, clock};
    Board::Config config = board_at("/dev/ttyACM0", "AAAA000000000001");
    config.returned_port = c.returned_port;
    config.reported_version_after_flash = c.reported_version_after_flash;
    Board& board = bench.add(config);
    Board& other = bench.add(board_at("/dev/ttyACM2", "BBBB000000000002"));

    touch(serial, "/dev/ttyACM0");
    clock.advance(config.to_bootloader_s);
    copy_onto(bench, board, make_uf2(RP2040_FAMILY, "2.0.0"));
    clock.advance(0.01);
    clock.advance(config.to_application_s);

    ASSERT_EQ(board.mode(), Mode::application);
    const auto listing = serial.list_ports();
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].device, c.expected_port);
    EXPECT_EQ(listing[0].serial_number, std::optional<std::string>("AAAA000000000001"));
    EXPECT_EQ(listing[1].device, "/dev/ttyACM2");
    EXPECT_EQ(reported_version(serial, c.expected_port), c.expected_version);
    if (c.expected_port != "/dev/ttyACM0") {
      EXPECT_THROW(serial.open("/dev/ttyACM0", 115200, 0.35), SerialError);
    }
    EXPECT_EQ(other.flashes(), 0);
    EXPECT_EQ(other.version(), "1.0.0");
  }
}

struct FamilyCase {
  const char* name;
  Board::Config config;
  std::uint32_t image_family;
  bool flashed;
  std::string label;
  std::string info_uf2;
};

Board::Config in_bootloader(std::optional<Board::Bootloader> bootloader,
                            std::optional<std::uint32_t> family = std::nullopt,
                            std::optional<std::string> info_uf2 = std::nullopt) {
  Board::Config config;
  config.starts_in_bootloader = true;
  config.bootloader = bootloader;
  config.family = family;
  config.info_uf2 = std::move(info_uf2);
  return config;
}

// A board already in its bootloader: its drive is there from the start, its
// port is not, and it stays so until an image it takes lands on its drive.
TEST(Boards, BootloaderTakesOnlyItsFamilies) {
  using B = Board::Bootloader;
  const std::string other_board = "UF2 Bootloader v1.2\r\nModel: Some Other Board\r\n";
  const FamilyCase cases[] = {
      {"rp2040 takes rp2040", in_bootloader(B::rp2040), RP2040_FAMILY, true, "RPI-RP2",
       kRp2040InfoUf2},
      {"rp2040 ignores rp2350", in_bootloader(B::rp2040), RP2350_ARM_S_FAMILY, false, "RPI-RP2",
       kRp2040InfoUf2},
      {"rp2350 ignores rp2040", in_bootloader(B::rp2350), RP2040_FAMILY, false, "RP2350",
       kRp2350InfoUf2},
      {"rp2350 takes absolute", in_bootloader(B::rp2350), 0xE48BFF57, true, "RP2350",
       kRp2350InfoUf2},
      {"rp2350 takes data", in_bootloader(B::rp2350), 0xE48BFF58, true, "RP2350", kRp2350InfoUf2},
      {"rp2350 takes arm", in_bootloader(B::rp2350), RP2350_ARM_S_FAMILY, true, "RP2350",
       kRp2350InfoUf2},
      {"rp2350 takes risc-v", in_bootloader(B::rp2350), RP2350_RISCV_FAMILY, true, "RP2350",
       kRp2350InfoUf2},
      {"rp2350 family alone makes an rp2350", in_bootloader(std::nullopt, RP2350_ARM_S_FAMILY),
       RP2350_ARM_S_FAMILY, true, "RP2350", kRp2350InfoUf2},
      {"family override narrows", in_bootloader(B::rp2350, RP2350_ARM_S_FAMILY),
       RP2350_RISCV_FAMILY, false, "RP2350", kRp2350InfoUf2},
      {"drive naming another board", in_bootloader(B::rp2040, std::nullopt, other_board),
       RP2040_FAMILY, true, "RPI-RP2", other_board},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeSerial serial{clock};
    SimulatedBench bench{serial, clock};
    Board& board = bench.add(c.config);

    EXPECT_EQ(board.mode(), Mode::bootloader);
    EXPECT_TRUE(ports(serial).empty());
    EXPECT_THROW(serial.open(c.config.port, 115200, 0.35), SerialError);
    EXPECT_EQ(board.label(), c.label);
    EXPECT_EQ(bench.drive().real_path("/dev/disk/by-label/" + c.label), board.device_node());
    EXPECT_EQ(read_text(board.drive_folder() / "INFO_UF2.TXT"), c.info_uf2);
    clock.advance(600);
    EXPECT_EQ(board.mode(), Mode::bootloader) << "no way out but an image";

    copy_onto(bench, board, make_uf2(c.image_family, "2.0.0"));
    clock.advance(0.01);
    clock.advance(c.config.to_application_s);
    EXPECT_EQ(board.flashes(), c.flashed ? 1 : 0);
    if (c.flashed) {
      EXPECT_THAT(ports(serial), ElementsAre(c.config.port));
      EXPECT_EQ(reported_version(serial, c.config.port), "2.0.0");
    } else {
      EXPECT_EQ(board.mode(), Mode::bootloader);
      EXPECT_THAT(board.ignored_files, ElementsAre("fw.uf2"));
      EXPECT_TRUE(ports(serial).empty());
    }
  }
}

TEST_F(Bench, ImageOnOneBoardsDriveNeverFlashesAnother) {
  Board::Config waiting = board_at("/dev/ttyACM1", "BBBB000000000002");
  waiting.bootloader = Board::Bootloader::rp2350;
  waiting.starts_in_bootloader = true;
  Board& a = bench.add(board_at("/dev/ttyACM0", "AAAA000000000001"));
  Board& b = bench.add(waiting);
  EXPECT_THAT(ports(serial), ElementsAre("/dev/ttyACM0"));

  touch(serial, "/dev/ttyACM0");
  clock.advance(a.config().to_bootloader_s);
  EXPECT_THAT(mounted_nodes(bench), ElementsAre("/dev/nvme0n1p2", "/dev/sdz1", "/dev/sdy1"));
  EXPECT_NE(a.drive_folder(), b.drive_folder());

  // b's image onto a's drive: a ignores it, and b, whose family it is, never sees it.
  copy_onto(bench, a, make_uf2(RP2350_ARM_S_FAMILY, "3.0.0"));
  clock.advance(10);
  EXPECT_EQ(a.flashes(), 0);
  EXPECT_EQ(b.flashes(), 0);
  EXPECT_EQ(b.mode(), Mode::bootloader);

  // A failing drive fails only its own writes.
  a.write_error = "Cannot create fw.uf2: Read-only file system";
  EXPECT_THROW(copy_onto(bench, a, make_uf2(RP2040_FAMILY, "2.0.0")), DriveError);
  copy_onto(bench, b, make_uf2(RP2350_ARM_S_FAMILY, "3.0.0"));
  clock.advance(0.01);
  EXPECT_EQ(b.flashes(), 1);
  EXPECT_EQ(a.flashes(), 0);
  EXPECT_EQ(a.mode(), Mode::bootloader);
  clock.advance(b.config().to_application_s);
  EXPECT_THAT(ports(serial), ElementsAre("/dev/ttyACM1"));
  EXPECT_EQ(reported_version(serial, "/dev/ttyACM1"), "3.0.0");
}

// One link per label, as the system keeps: the drive mounted last has it,
// whichever board was added first.
TEST_F(Bench, ByLabelLinkGoesToTheLastMountedOfTwoAlikeDrives) {
  Board& first = bench.add(board_at("/dev/ttyACM0", "AAAA000000000001"));
  Board& second = bench.add(board_at("/dev/ttyACM1", "BBBB000000000002"));
  const std::string link = "/dev/disk/by-label/RPI-RP2";
  const auto to_bootloader = [&](const std::string& port) {
    touch(serial, port);
    clock.advance(first.config().to_bootloader_s);
  };
  const auto flash = [&](const Board& board) {
    copy_onto(bench, board, make_uf2(RP2040_FAMILY, "2.0.0"));
    clock.advance(0.01);
  };

  to_bootloader("/dev/ttyACM0");
  to_bootloader("/dev/ttyACM1");
  EXPECT_EQ(bench.drive().real_path(link), second.device_node());
  flash(first);
  clock.advance(first.config().to_application_s);
  to_bootloader("/dev/ttyACM0");
  EXPECT_EQ(bench.drive().real_path(link), first.device_node());
  EXPECT_THAT(mounted_nodes(bench), ElementsAre("/dev/nvme0n1p2", "/dev/sdz1", "/dev/sdy1"));

  flash(first);
  EXPECT_EQ(bench.drive().real_path(link), second.device_node()) << "back to the one left";
  flash(second);
  EXPECT_FALSE(bench.drive().exists(link));
}

// ---- the boards on USB ----

std::vector<std::string> boot_rom_locations(SimulatedBench& bench) {
  std::vector<std::string> out;
  for (const BootRom& rom : list_boot_roms(bench.usb())) {
    out.push_back(rom.location);
  }
  return out;
}

std::optional<BootRom> boot_rom_at(SimulatedBench& bench, const std::string& location) {
  for (BootRom& rom : list_boot_roms(bench.usb())) {
    if (rom.location == location) {
      return rom;
    }
  }
  return std::nullopt;
}

std::set<std::uint32_t> families_of(const Board& board) {
  return {board.families().begin(), board.families().end()};
}

TEST_F(Bench, BoardInItsBootloaderIsOnUsbAtItsLocationAsItsChip) {
  Board& a = bench.add(board_at("/dev/ttyACM0", "AAAA000000000001"));
  Board::Config b_config = board_at("/dev/ttyACM1", "BBBB000000000002");
  b_config.bootloader = Board::Bootloader::rp2350;
  b_config.boot_rom_serial = "0123456789ABCDEF";
  Board& b = bench.add(b_config);
  Board::Config c_config = board_at("/dev/ttyACM2", "CCCC000000000003");
  c_config.usb_bus = 3;
  c_config.usb_port_path = std::vector<std::uint8_t>{2, 4};
  c_config.usb_only = true;
  Board& c = bench.add(c_config);
  EXPECT_THAT(boot_rom_locations(bench), ElementsAre()) << "all run their application";
  EXPECT_EQ(a.usb_location(), "1-1.2");

  touch(serial, "/dev/ttyACM1");
  EXPECT_THAT(boot_rom_locations(bench), ElementsAre()) << "still rebooting";
  clock.advance(b.config().to_bootloader_s);
  touch(serial, "/dev/ttyACM0");
  touch(serial, "/dev/ttyACM2");
  clock.advance(a.config().to_bootloader_s);

  const auto roms = list_boot_roms(bench.usb());
  ASSERT_EQ(roms.size(), 3u);
  EXPECT_EQ(roms[0].location, "1-1.2");
  EXPECT_EQ(roms[0].pid, RP2040_BOOT_ROM_PID);
  EXPECT_EQ(roms[0].serial, "E6614C311B4A8F21");
  EXPECT_EQ(roms[1].location, "1-1.3");
  EXPECT_EQ(roms[1].pid, RP2350_BOOT_ROM_PID);
  EXPECT_EQ(roms[1].chip, Chip::rp2350);
  EXPECT_EQ(roms[1].serial, "0123456789ABCDEF");
  EXPECT_EQ(roms[2].location, "3-2.4");
  EXPECT_EQ(c.usb_location(), "3-2.4");
  for (const BootRom& rom : roms) {
    EXPECT_TRUE(rom.has_picoboot) << rom.location;
  }
  EXPECT_THAT(mounted_nodes(bench), ElementsAre("/dev/nvme0n1p2", a.device_node(), b.device_node()))
      << "the USB-only board mounts no drive";
  EXPECT_FALSE(std::filesystem::exists(c.drive_folder()));

  copy_onto(bench, a, make_uf2(RP2040_FAMILY, "2.0.0"));
  clock.advance(0.01);
  EXPECT_THAT(boot_rom_locations(bench), ElementsAre("1-1.3", "3-2.4")) << "a flashed by drive";
}

struct UsbFlashCase {
  const char* name;
  Board::Bootloader bootloader;
  bool usb_only;
};

TEST(Boards, FlashOverUsbBringsTheBoardBackWithTheImagesVersion) {
  const UsbFlashCase cases[] = {
      {"RP2040 (REBOOT)", Board::Bootloader::rp2040, false},
      {"RP2350 (REBOOT2)", Board::Bootloader::rp2350, false},
      {"RP2040 without a drive", Board::Bootloader::rp2040, true},
  };
  for (const UsbFlashCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeSerial serial{clock};
    SimulatedBench bench{serial, clock};
    Board::Config config = board_at("/dev/ttyACM0", "AAAA000000000001");
    config.bootloader = c.bootloader;
    config.usb_only = c.usb_only;
    Board& board = bench.add(config);
    touch(serial, "/dev/ttyACM0");
    clock.advance(config.to_bootloader_s);
    const auto rom = boot_rom_at(bench, "1-1.2");
    ASSERT_TRUE(rom);
    EXPECT_EQ(bench.drive().partitions().size(), c.usb_only ? 1u : 2u);

    const std::uint32_t family =
        c.bootloader == Board::Bootloader::rp2350 ? RP2350_ARM_S_FAMILY : RP2040_FAMILY;
    const auto result =
        flash_over_usb(bench.usb(), *rom, make_uf2(family, "2.0.0"), families_of(board));
    ASSERT_EQ(result.kind, UsbFlashResult::Kind::ok) << result.reason;
    EXPECT_EQ(board.mode(), Mode::rebooting_to_application);
    EXPECT_THAT(boot_rom_locations(bench), ElementsAre()) << "off the bus once rebooted";
    EXPECT_THAT(mounted_nodes(bench), ElementsAre("/dev/nvme0n1p2")) << "the drive goes too";
    EXPECT_EQ(board.flashes(), 1);
    EXPECT_EQ(board.usb_flashes(), 1);
    EXPECT_EQ(board.flashed_image.substr(0, 11), std::string("FWVER:2.0.0"));

    clock.advance(config.to_application_s - 0.1);
    EXPECT_THAT(ports(serial), ElementsAre()) << "not yet";
    clock.advance(0.1);
    EXPECT_THAT(ports(serial), ElementsAre("/dev/ttyACM0"));
    EXPECT_EQ(reported_version(serial, "/dev/ttyACM0"), "2.0.0");
  }
}

// A failed USB flash reboots nothing: the board waits in its bootloader,
// and its drive still takes an image.
TEST(Boards, FailedFlashOverUsbLeavesTheBoardInItsBootloader) {
  struct Case {
    const char* name;
    std::function<void(SimBootRom&)> fault;
    UsbFlashResult::Kind expected;
  };
  const Case cases[] = {
      {"read-back differs", [](SimBootRom& rom) { rom.corrupt_read_at = 0x10000100; },
       UsbFlashResult::Kind::verify_failed},
      {"interface busy", [](SimBootRom& rom) { rom.claim_error = UsbError::busy; },
       UsbFlashResult::Kind::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeSerial serial{clock};
    SimulatedBench bench{serial, clock};
    Board::Config config = board_at("/dev/ttyACM0", "AAAA000000000001");
    config.starts_in_bootloader = true;
    Board& board = bench.add(config);
    c.fault(board.boot_rom());
    const auto rom = boot_rom_at(bench, "1-1.2");
    ASSERT_TRUE(rom);

    const auto result =
        flash_over_usb(bench.usb(), *rom, make_uf2(RP2040_FAMILY, "2.0.0"), families_of(board));
    EXPECT_EQ(result.kind, c.expected) << result.reason;
    clock.advance(config.to_application_s + 1);
    EXPECT_EQ(board.mode(), Mode::bootloader);
    EXPECT_THAT(boot_rom_locations(bench), ElementsAre("1-1.2"));
    EXPECT_EQ(board.usb_flashes(), 0);
    EXPECT_EQ(board.flashes(), 0);

    copy_onto(bench, board, make_uf2(RP2040_FAMILY, "3.0.0"));
    clock.advance(0.01);
    EXPECT_EQ(board.flashes(), 1);
    clock.advance(config.to_application_s);
    EXPECT_EQ(reported_version(serial, "/dev/ttyACM0"), "3.0.0");
  }
}

// Gone mid-write, as if unplugged: after a reboot it is back in its
// bootloader, its flash half-written, and a second try goes through.
TEST(Boards, BootRomGoneMidWriteComesBackInItsBootloader) {
  FakeClock clock;
  FakeSerial serial{clock};
  SimulatedBench bench{serial, clock};
  Board::Config config = board_at("/dev/ttyACM0", "AAAA000000000001");
  config.starts_in_bootloader = true;
  Board& board = bench.add(config);
  board.boot_rom().vanish_after_written = 300;
  const std::string image = make_uf2(RP2040_FAMILY, "2.0.0", 8);

  auto result =
      flash_over_usb(bench.usb(), *boot_rom_at(bench, "1-1.2"), image, families_of(board));
  EXPECT_EQ(result.kind, UsbFlashResult::Kind::usb_failed);
  EXPECT_EQ(board.mode(), Mode::rebooting_to_bootloader);
  EXPECT_THAT(boot_rom_locations(bench), ElementsAre());
  EXPECT_FALSE(board.drive_mounted());
  clock.advance(config.to_bootloader_s);
  EXPECT_EQ(board.mode(), Mode::bootloader);
  EXPECT_TRUE(board.drive_mounted());
  // The first page is written last: still erased, so the board would start
  // in its bootloader; the flash kept what was written after it.
  EXPECT_EQ(board.boot_rom().flash_at(0x10000000), 0xFF);
  EXPECT_EQ(board.boot_rom().flash_at(0x10000100), static_cast<std::uint8_t>(image[512 + 32]));
  EXPECT_EQ(board.boot_rom().flash_at(0x10000300), 0xFF);

  board.boot_rom().vanish_after_written.reset();
  result = flash_over_usb(bench.usb(), *boot_rom_at(bench, "1-1.2"), image, families_of(board));
  ASSERT_EQ(result.kind, UsbFlashResult::Kind::ok) << result.reason;
  clock.advance(config.to_application_s);
  EXPECT_EQ(reported_version(serial, "/dev/ttyACM0"), "2.0.0");
  EXPECT_EQ(board.usb_flashes(), 1);
}

TEST_F(Bench, ResetInterfaceSendsABoardThatIgnoresTheTouchToItsBootloader) {
  Board::Config config = board_at("/dev/ttyACM0", "AAAA000000000001");
  config.honours_touch = false;
  config.reset_interface = true;
  Board& board = bench.add(config);
  Board& other = bench.add(board_at("/dev/ttyACM1", "BBBB000000000002"));
  touch(serial, "/dev/ttyACM0");
  clock.advance(config.to_bootloader_s);
  EXPECT_EQ(board.mode(), Mode::application) << "the touch does nothing here";

  const auto interfaces = list_reset_interfaces(bench.usb());
  ASSERT_EQ(interfaces.size(), 1u) << "the other board has no reset interface";
  EXPECT_EQ(interfaces[0].location, "1-1.2");
  EXPECT_EQ(interfaces[0].serial, "AAAA000000000001");
  EXPECT_EQ(request_bootsel(bench.usb(), interfaces[0]), "");
  EXPECT_EQ(board.mode(), Mode::rebooting_to_bootloader);
  EXPECT_THAT(ports(serial), ElementsAre("/dev/ttyACM1")) << "off the bus at once";
  EXPECT_THAT(list_reset_interfaces(bench.usb()), ElementsAre());

  clock.advance(config.to_bootloader_s);
  EXPECT_EQ(board.mode(), Mode::bootloader);
  EXPECT_EQ(other.mode(), Mode::application);
  EXPECT_THAT(boot_rom_locations(bench), ElementsAre("1-1.2"));
  EXPECT_TRUE(board.drive_mounted());
}

}  // namespace
}  // namespace ovu::testing
