#include "firmware/uf2_payload.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/uf2_image.h"

namespace ovu {
namespace {

using Runs = std::map<std::uint32_t, std::string>;

struct WriteCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::string>> writes;
  Runs expected;
};

TEST(Uf2Memory, WritesJoinIntoRunsAndLaterBytesWin) {
  const WriteCase cases[] = {
      {"touching", {{0x100, "ab"}, {0x102, "cd"}}, {{0x100, "abcd"}}},
      {"touching before", {{0x102, "cd"}, {0x100, "ab"}}, {{0x100, "abcd"}}},
      {"gap", {{0x100, "ab"}, {0x104, "ef"}}, {{0x100, "ab"}, {0x104, "ef"}}},
      {"inside", {{0x100, "abcd"}, {0x101, "X"}}, {{0x100, "aXcd"}}},
      {"over the end", {{0x100, "abcd"}, {0x102, "XYZW"}}, {{0x100, "abXYZW"}}},
      {"bridging a gap", {{0x100, "ab"}, {0x104, "ef"}, {0x102, "cd"}}, {{0x100, "abcdef"}}},
      {"over several runs",
       {{0x102, "c"}, {0x104, "e"}, {0x108, "ij"}, {0x100, "ABCDEFGHI"}},
       {{0x100, "ABCDEFGHIj"}}},
      {"same place twice", {{0x100, "old"}, {0x100, "new"}}, {{0x100, "new"}}},
      {"past the address space", {{0xFFFFFFFE, "abcd"}}, {{0xFFFFFFFE, "ab"}}},
      {"nothing", {{0x100, ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uf2Memory memory;
    for (const auto& [address, bytes] : c.writes) {
      memory.write(address, bytes);
    }
    EXPECT_EQ(memory.runs(), c.expected);
  }
}

TEST(Uf2Memory, ReadsStopAtTheEndOfARun) {
  Uf2Memory memory;
  memory.write(0x1000, "abcd");
  memory.write(0x1004, std::string("\x01\x02\x03\x04", 4));
  memory.write(0x2000, "xy");
  EXPECT_EQ(memory.read(0x1002, 100), std::string("cd\x01\x02\x03\x04", 6));
  EXPECT_EQ(memory.read(0x1001, 2), "bc");
  EXPECT_EQ(memory.read(0x0FFF, 4), "");
  EXPECT_EQ(memory.read(0x1008, 4), "");
  EXPECT_EQ(memory.read(0x2001, 4), "y");
  EXPECT_EQ(memory.word(0x1004), 0x04030201u);
  EXPECT_EQ(memory.word(0x1002), 0x0201'6463u);  // across the two writes
  EXPECT_EQ(memory.word(0x1005), std::nullopt);
  EXPECT_EQ(memory.word(0x2000), std::nullopt);
}

std::string set_block_word(std::string image, std::size_t block, std::size_t offset,
                           std::uint32_t value) {
  testing::put_le32(image, block * 512 + offset, value);
  return image;
}

TEST(Uf2Payload, KeepsEachFamilysMemoryApartAndSkipsBlocksTheChipWouldNotWrite) {
  using namespace testing;
  const std::string a(512, 'a'), b(256, 'b'), c(256, 'c'), d(256, 'd'), e(256, 'e');
  std::string image = uf2_from_flash(a, RP2350_ARM_S_FAMILY) +   // blocks 0, 1
                      uf2_from_flash(b, RP2040_FAMILY) +         // 2
                      uf2_from_flash(c, SAMD21_FAMILY, 0x100) +  // 3: no family flag below
                      uf2_from_flash(d, RP2040_FAMILY, 0x200) +  // 4: not main flash below
                      uf2_from_flash(e, RP2040_FAMILY, 0x300);   // 5: payload too big below
  image = set_block_word(image, 3, 8, 0);
  image = set_block_word(image, 4, 8, UF2_FLAG_FAMILY_ID_PRESENT | UF2_FLAG_NOT_MAIN_FLASH);
  image = set_block_word(image, 5, 16, 477);

  const auto payload = read_uf2_payload(image);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->families, (std::set<std::uint32_t>{RP2350_ARM_S_FAMILY, RP2040_FAMILY}));
  ASSERT_EQ(payload->images.size(), 3u);
  EXPECT_EQ(payload->images[0].family, RP2350_ARM_S_FAMILY);
  EXPECT_EQ(payload->images[0].memory.runs(), (Runs{{FLASH_BASE, a}}));
  EXPECT_EQ(payload->images[1].family, RP2040_FAMILY);
  EXPECT_EQ(payload->images[1].memory.runs(), (Runs{{FLASH_BASE, b}}));
  EXPECT_EQ(payload->images[2].family, std::nullopt);
  EXPECT_EQ(payload->images[2].memory.runs(), (Runs{{0x100, c}}));
}

TEST(Uf2Payload, SmallerPayloadsAreTakenAsLong) {
  std::string image = testing::uf2_from_flash(std::string(256, 'p'), testing::RP2040_FAMILY);
  testing::put_le32(image, 16, 10);
  const auto payload = read_uf2_payload(image);
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->images.size(), 1u);
  EXPECT_EQ(payload->images[0].memory.runs(), (Runs{{testing::FLASH_BASE, std::string(10, 'p')}}));
}

TEST(Uf2Payload, NotUf2GivesNothing) {
  const std::string image = testing::make_uf2(testing::RP2040_FAMILY, "1.0.0");
  std::string bad_magic = image;
  bad_magic[512 + 508] ^= 1;
  for (const std::string& bytes :
       {std::string(), image.substr(0, image.size() - 1), bad_magic, std::string(512, '\0')}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_FALSE(read_uf2_payload(bytes));
  }
}

}  // namespace
}  // namespace ovu
