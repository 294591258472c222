#pragma once

// UF2 images laid out at chosen flash ranges, with bytes that differ per
// address so a misplaced page shows.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/uf2_image.h"

namespace ovu::testing {

inline std::uint8_t image_byte(std::uint32_t address) {
  return static_cast<std::uint8_t>((address * 2654435761u) >> 24);
}

// One 256-byte block per page of each (address, size) range.
inline std::string make_uf2_ranges(
    std::uint32_t family, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  std::vector<std::uint32_t> pages;
  for (const auto& [address, size] : ranges) {
    for (std::uint32_t at = address; at < address + size; at += 256) {
      pages.push_back(at);
    }
  }
  std::string image(pages.size() * 512, '\0');
  for (std::size_t b = 0; b < pages.size(); ++b) {
    const std::size_t at = b * 512;
    put_le32(image, at + 0, 0x0A324655);
    put_le32(image, at + 4, 0x9E5D5157);
    put_le32(image, at + 8, 0x00002000);
    put_le32(image, at + 12, pages[b]);
    put_le32(image, at + 16, 256);
    put_le32(image, at + 20, static_cast<std::uint32_t>(b));
    put_le32(image, at + 24, static_cast<std::uint32_t>(pages.size()));
    put_le32(image, at + 28, family);
    for (std::uint32_t i = 0; i < 256; ++i) {
      image[at + 32 + i] = static_cast<char>(image_byte(pages[b] + i));
    }
    put_le32(image, at + 508, 0x0AB16F30);
  }
  return image;
}

}  // namespace ovu::testing
