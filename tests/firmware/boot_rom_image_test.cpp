// What a boot ROM takes from a UF2 file, against the datasheets' rules and
// the files the Pico SDK makes.
#include "firmware/boot_rom_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "firmware/uf2_file.h"
#include "sim/uf2_image.h"

namespace ovu {
namespace {

std::string fixture(const char* file) {
  const auto path = std::filesystem::path(OVU_FIXTURES) / file;
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The RP2350-E10 workaround block (RP2350 datasheet, Appendix E, RP2350-E10)
// from its fields: the absolute family at 0x10FFFF00, block 0 of 2, 256
// bytes of 0xEF, the family and extension-tag flags (0x2000 | 0x8000), and
// the tag UF2_EXTENSION_RP2_IGNORE_BLOCK (size 4, type 0x9957E3) right after
// the payload; the rest zero.
std::string e10_block_from_its_fields() {
  std::string block(512, '\0');
  testing::put_le32(block, 0, 0x0A324655);
  testing::put_le32(block, 4, 0x9E5D5157);
  testing::put_le32(block, 8, 0x0000A000);
  testing::put_le32(block, 12, 0x10FFFF00);
  testing::put_le32(block, 16, 256);
  testing::put_le32(block, 20, 0);
  testing::put_le32(block, 24, 2);
  testing::put_le32(block, 28, 0xE48BFF57);
  std::fill_n(block.begin() + 32, 256, '\xEF');
  testing::put_le32(block, 32 + 256, 0x9957E304);
  testing::put_le32(block, 508, 0x0AB16F30);
  return block;
}

TEST(BootRomImage, TheSdksE10BlockIsTheBlockItsFieldsDescribe) {
  const std::string block = e10_block_from_its_fields();
  EXPECT_TRUE(has_ignore_tag(block));
  EXPECT_TRUE(is_e10_block(block));
  for (const char* file :
       {"rp2350_arm_blink.uf2", "rp2350_arm_big.uf2", "rp2350_riscv_blink.uf2"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(fixture(file).substr(0, 512), block);
  }
  // Without its tag it is still the E10 block, but only ignored beside an image.
  std::string untagged = block;
  testing::put_le32(untagged, 8, 0x00002000);
  EXPECT_FALSE(has_ignore_tag(untagged));
  EXPECT_TRUE(is_e10_block(untagged));
  EXPECT_EQ(ignored_blocks(untagged), std::vector<bool>{false});
  EXPECT_EQ(ignored_blocks(untagged + testing::make_uf2(testing::RP2350_ARM_S_FAMILY, "1", 1)),
            (std::vector<bool>{true, false}));
}

TEST(BootRomImage, TheE10BlockNeverDecidesTheFamilyNorIsWritten) {
  for (const char* file : {"rp2350_arm_blink.uf2", "rp2350_riscv_blink.uf2"}) {
    SCOPED_TRACE(file);
    const std::string uf2 = fixture(file);
    EXPECT_EQ(check_uf2_image(uf2), Uf2Verdict::ok);
    const auto image = boot_rom_image(uf2, Chip::rp2350, families_taken(Chip::rp2350));
    ASSERT_TRUE(image && image->family);
    EXPECT_NE(*image->family, RP2350_ABSOLUTE_FAMILY_ID);
    EXPECT_EQ(image->blocks.size(), uf2.size() / 512 - 1);
    for (const BootRomBlock& block : image->blocks) {
      EXPECT_LT(block.address, 0x10400000u);
    }
    EXPECT_TRUE(image->refusal.empty()) << image->refusal;
    EXPECT_TRUE(image->left_out.empty());
  }
}

TEST(BootRomImage, FlashAndSramImagesOfTheFixtures) {
  const struct {
    const char* file;
    Chip chip;
    bool ram;
  } cases[] = {
      {"rp2040_blink.uf2", Chip::rp2040, false},
      {"rp2040_noflash.uf2", Chip::rp2040, true},
      {"rp2350_arm_blink.uf2", Chip::rp2350, false},
      {"rp2350_arm_noflash.uf2", Chip::rp2350, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto image = boot_rom_image(fixture(c.file), c.chip, families_taken(c.chip));
    ASSERT_TRUE(image && image->family);
    EXPECT_EQ(image->runs_from_ram, c.ram);
    EXPECT_TRUE(image->refusal.empty()) << image->refusal;
  }
}

}  // namespace
}  // namespace ovu
