#pragma once

// The simulated boot ROM's flash and bus as figures 8 to 11 run them, and the
// time that model cannot go below for a write: the fewest erases (whole
// aligned 64 KiB blocks as block erases), every page programmed once, every
// byte written and read back once.

#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

#include "support/sim_boot_rom.h"
#include "usb/usb_flash.h"

namespace ovu::bench {

// A flash and bus of realistic speed.
constexpr testing::SimFlashTiming FLASH_TIMING{0.045, 0.150, 0.0004, 1e6};

// The 4 KiB sectors the ranges touch.
inline std::set<std::uint32_t> touched_sectors(const std::vector<FlashRange>& ranges) {
  std::set<std::uint32_t> sectors;
  for (const FlashRange& range : ranges) {
    for (std::uint32_t at = range.address & ~0xFFFu; at < range.address + range.bytes.size();
         at += 4096) {
      sectors.insert(at);
    }
  }
  return sectors;
}

inline double write_verify_floor_s(const std::vector<FlashRange>& ranges) {
  const std::set<std::uint32_t> sectors = touched_sectors(ranges);
  double bytes = 0;
  for (const FlashRange& range : ranges) {
    bytes += static_cast<double>(range.bytes.size());
  }
  double erase = 0;
  for (auto it = sectors.begin(); it != sectors.end();) {
    bool block = *it % 65536 == 0;
    for (std::uint32_t s = 1; block && s < 16; ++s) {
      block = sectors.count(*it + s * 4096) != 0;
    }
    erase += block ? FLASH_TIMING.block_erase_s : FLASH_TIMING.sector_erase_s;
    std::advance(it, block ? 16 : 1);
  }
  return erase + bytes / 256 * FLASH_TIMING.page_program_s + 2 * bytes / FLASH_TIMING.bytes_per_s;
}

}  // namespace ovu::bench
