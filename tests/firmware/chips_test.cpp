#include "firmware/chips.h"

#include <gtest/gtest.h>

#include <string>

#include "firmware/uf2_file.h"
#include "sim/uf2_image.h"

namespace ovu {
namespace {

TEST(Chips, EachBootloaderTakesOnlyItsFamilies) {
  struct Case {
    std::uint32_t family;
    bool rp2040, rp2350;
  };
  const Case cases[] = {
      {0xE48BFF56, true, false},   // RP2040
      {0xE48BFF57, false, true},   // absolute
      {0xE48BFF58, false, true},   // data
      {0xE48BFF59, false, true},   // RP2350 Arm secure
      {0xE48BFF5A, false, true},   // RP2350 RISC-V
      {0xE48BFF5B, false, false},  // RP2350 Arm non-secure: not the boot ROM's
      {0xE48BFF55, false, false}, {testing::SAMD21_FAMILY, false, false}, {0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    EXPECT_EQ(bootloader_takes(Chip::rp2040, c.family), c.rp2040);
    EXPECT_EQ(bootloader_takes(Chip::rp2350, c.family), c.rp2350);
  }
}

TEST(Chips, ImageFamiliesNameTheChips) {
  struct Case {
    std::set<std::uint32_t> families;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0xE48BFF56}, "RP2040"},
      {{0xE48BFF59}, "RP2350"},
      {{0xE48BFF5A, 0xE48BFF57}, "RP2350"},
      {{0xE48BFF59, 0xE48BFF56}, "RP2040 and RP2350"},
      {{testing::SAMD21_FAMILY, 0xE48BFF56}, "RP2040"},
      {{0xE48BFF5B}, ""},
      {{testing::SAMD21_FAMILY}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::set<Chip> chips = chips_for_families(c.families);
    EXPECT_EQ(chips_text(chips), c.text);
    for (const Chip chip : {Chip::rp2040, Chip::rp2350}) {
      bool taken = false;
      for (const std::uint32_t family : c.families) {
        taken = taken || bootloader_takes(chip, family);
      }
      EXPECT_EQ(chips.count(chip) != 0, taken);
    }
  }
}

TEST(InfoUf2, BoardIdDecidesTheChip) {
  struct Case {
    const char* name;
    std::string text;
    BootloaderInfo expected;
  };
  const std::string padding(INFO_UF2_MAX_BYTES, '\n');
  const Case cases[] = {
      {"rp2040",
       "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n",
       {"Raspberry Pi RP2", "RPI-RP2", Chip::rp2040}},
      {"rp2350 with LF",
       "UF2 Bootloader v1.0\nModel: Raspberry Pi RP2350\nBoard-ID: RP2350\n",
       {"Raspberry Pi RP2350", "RP2350", Chip::rp2350}},
      {"other board",
       "Model: Feather RP2040\r\nBoard-ID: ADAFRUIT-FEATHER-RP2040\r\n",
       {"Feather RP2040", "ADAFRUIT-FEATHER-RP2040", std::nullopt}},
      {"model alone does not decide",
       "Model: Raspberry Pi RP2350\r\nBoard-ID: RPI-RP2\r\n",
       {"Raspberry Pi RP2350", "RPI-RP2", Chip::rp2040}},
      {"spaces around", "Board-ID:\t  RP2350  \r\n", {std::nullopt, "RP2350", Chip::rp2350}},
      {"no space after colon", "Board-ID:RPI-RP2", {std::nullopt, "RPI-RP2", Chip::rp2040}},
      {"case differs", "Board-ID: rpi-rp2\r\n", {std::nullopt, "rpi-rp2", std::nullopt}},
      {"longer id", "Board-ID: RPI-RP2040\r\n", {std::nullopt, "RPI-RP2040", std::nullopt}},
      {"first of repeated keys",
       "Board-ID: RP2350\r\nBoard-ID: RPI-RP2\r\n",
       {std::nullopt, "RP2350", Chip::rp2350}},
      {"colon in value", "Model: Pico: clone\r\n", {"Pico: clone", std::nullopt, std::nullopt}},
      {"key with other case", "board-id: RPI-RP2\r\n", {}},
      {"no board id",
       "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\n",
       {"Raspberry Pi RP2", std::nullopt, std::nullopt}},
      {"empty", "", {}},
      {"past the bytes read", padding + "Board-ID: RPI-RP2\r\n", {}},
      {"ends at the bytes read",
       padding.substr(17) + "Board-ID: RPI-RP2",
       {std::nullopt, "RPI-RP2", Chip::rp2040}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BootloaderInfo info = parse_info_uf2(c.text);
    EXPECT_EQ(info.model, c.expected.model);
    EXPECT_EQ(info.board_id, c.expected.board_id);
    EXPECT_EQ(info.chip, c.expected.chip);
  }
}

}  // namespace
}  // namespace ovu
