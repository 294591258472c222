#include "backup/flash_extent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/temp_dir.h"

namespace ovu {
namespace {

// A flash chip as an RP2040's boot ROM reads it: the 16 MiB window shows
// the chip again after its end.
struct Chip {
  std::vector<std::uint8_t> bytes;
  int reads = 0;
  FlashReadFn reader() {
    return [this](std::uint32_t address, std::span<std::uint8_t> out) {
      ++reads;
      if (address < FLASH_XIP_BASE || address + out.size() > FLASH_XIP_BASE + FLASH_WINDOW) {
        return false;
      }
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = bytes[(address - FLASH_XIP_BASE + i) % bytes.size()];
      }
      return true;
    };
  }
};

std::vector<std::uint8_t> firmware(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0xFF);
  const std::string program = testing::firmware_bytes(64 * 1024);
  std::memcpy(bytes.data(), program.data(), program.size());
  return bytes;
}

TEST(Rp2040FlashSize, IsWhereTheFirstPageReadsAgain) {
  const std::uint32_t mib = 1024 * 1024;
  for (const std::uint32_t size : {2 * mib, 4 * mib, 8 * mib, 16 * mib}) {
    SCOPED_TRACE(size);
    Chip chip{firmware(size)};
    EXPECT_EQ(rp2040_flash_size(chip.reader()), size);
  }
}

TEST(Rp2040FlashSize, ErasedFlashTellsNothingSoTheWholeWindowCounts) {
  Chip chip{std::vector<std::uint8_t>(2 * 1024 * 1024, 0xFF)};
  EXPECT_EQ(rp2040_flash_size(chip.reader()), FLASH_WINDOW);
  EXPECT_EQ(chip.reads, 1);
}

TEST(Rp2040FlashSize, AFailedReadIsNoSize) {
  const FlashReadFn fails = [](std::uint32_t, std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(rp2040_flash_size(fails), std::nullopt);
}

TEST(Rp2040FlashSize, AReadRefusedPastTheChipEndsItThere) {
  Chip chip{firmware(4 * 1024 * 1024)};
  const FlashReadFn reader = chip.reader();
  const FlashReadFn strict = [&](std::uint32_t address, std::span<std::uint8_t> out) {
    return address + out.size() <= FLASH_XIP_BASE + chip.bytes.size() && reader(address, out);
  };
  EXPECT_EQ(rp2040_flash_size(strict), 4u * 1024 * 1024);
}

// The Pico SDK's own builds (../shared/fixtures, whose info.txt files give
// "binary end" as picotool reads it).
TEST(BinaryEnd, IsTheEntryTheSdkPutsInTheFirmware) {
  const struct {
    const char* file;
    std::uint32_t end;
  } cases[] = {{"rp2040_blink.bin", 0x10001abc},
               {"rp2040_big.bin", 0x10097b08},
               {"rp2350_arm_blink.bin", 0x100017e0},
               {"rp2350_arm_big.bin", 0x1020182c}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bin = testing::read_file(std::filesystem::path(OVU_FIXTURES) / c.file);
    ASSERT_FALSE(bin.empty());
    Chip chip{std::vector<std::uint8_t>(4 * 1024 * 1024, 0xFF)};
    std::memcpy(chip.bytes.data(), bin.data(), bin.size());
    EXPECT_EQ(binary_end(chip.reader(), 4 * 1024 * 1024), c.end);
    // An end past the chip is not believed.
    EXPECT_EQ(binary_end(chip.reader(), c.end - FLASH_XIP_BASE - 4), std::nullopt);
  }
  Chip blank{std::vector<std::uint8_t>(2 * 1024 * 1024, 0xFF)};
  EXPECT_EQ(binary_end(blank.reader(), 2 * 1024 * 1024), std::nullopt);
}

}  // namespace
}  // namespace ovu
