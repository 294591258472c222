// Made images with a binary-info block go through the simulated bootloader
// (no real board here): it flashes them and reports the marker's version,
// while the reader finds the block's own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "firmware/binary_info.h"
#include "firmware/chips.h"
#include "sim/simulated_rp2040.h"
#include "sim/uf2_image.h"
#include "support/fake_clock.h"
#include "support/fake_serial.h"

namespace ovu {
namespace {

using namespace ovu::testing;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(MadeImageFlash, SimulatorFlashesTheMarkerVersionOfItsFamily) {
  const InfoFields rp2040{"wheel", "2.0.0", std::nullopt, std::nullopt, std::nullopt};
  const InfoFields rp2350{"wheel", "2.0.1", std::nullopt, std::nullopt, std::nullopt};
  const std::string universal =
      make_uf2_with_info(RP2040_FAMILY, rp2040, "2.0.0-marker") +
      make_uf2_with_info(RP2350_ARM_S_FAMILY, rp2350, "2.0.1-marker", {.strings_in_ram = true});
  struct Case {
    std::uint32_t family;
    std::string image, marker, block_version;
  };
  const Case cases[] = {
      {RP2040_FAMILY, make_uf2_with_info(RP2040_FAMILY, rp2040, "1.5.0"), "1.5.0", "2.0.0"},
      {RP2040_FAMILY, universal, "2.0.0-marker", "2.0.0"},
      {RP2350_ARM_S_FAMILY, universal, "2.0.1-marker", "2.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    FakeClock clock;
    FakeSerial serial{clock};
    SimulatedRp2040::Config config;
    config.family = c.family;
    SimulatedRp2040 sim(serial, clock, config);
    sim.enter_bootloader_by_hand();

    const BootloaderInfo info = parse_info_uf2(read_file(sim.drive_folder() / "INFO_UF2.TXT"));
    // The bootloader of the chip the family is for.
    const bool rp2350 = c.family != RP2040_FAMILY;
    EXPECT_EQ(info.board_id, rp2350 ? "RP2350" : "RPI-RP2");
    EXPECT_EQ(info.chip, rp2350 ? Chip::rp2350 : Chip::rp2040);

    std::ofstream(sim.drive_folder() / "firmware.uf2", std::ios::binary) << c.image;
    sim.tick();
    EXPECT_EQ(sim.flashes(), 1);
    EXPECT_EQ(sim.version(), c.marker);

    // The block of the family the chip took.
    const auto payload = read_uf2_payload(sim.flashed_image);
    ASSERT_TRUE(payload);
    std::optional<std::string> block_version;
    for (const Uf2FamilyImage& image : payload->images) {
      if (image.family == c.family) {
        block_version = read_binary_info(image.memory).version;
      }
    }
    EXPECT_EQ(block_version, c.block_version);
  }
}

}  // namespace
}  // namespace ovu
