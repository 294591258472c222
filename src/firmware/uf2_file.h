#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovu {

// What the bootloader would make of a file copied onto its drive.
enum class Uf2Verdict {
  not_uf2,          // empty, not whole 512-byte blocks, or a block without the magic numbers
  incomplete,       // well-formed blocks, but some of a family's blocks are not in the file
  no_known_family,  // valid UF2, but no block names an RP2040 or RP2350 family
  ok,
};

// For an incomplete file: the first incomplete family's count.
struct Uf2Gap {
  std::uint32_t missing = 0;
  std::uint32_t total = 0;
};

constexpr std::uint32_t UF2_MAGIC_START0 = 0x0A324655;
constexpr std::uint32_t UF2_MAGIC_START1 = 0x9E5D5157;
constexpr std::uint32_t UF2_MAGIC_END = 0x0AB16F30;
constexpr std::uint32_t UF2_FLAG_FAMILY_ID_PRESENT = 0x00002000;
constexpr std::size_t UF2_BLOCK_SIZE = 512;

// The little-endian word at `offset`; the caller has checked the bounds.
inline std::uint32_t read_le32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// Family IDs the RP2040 and RP2350 bootloaders accept.
bool is_rp_family(std::uint32_t family_id);

// Whole 512-byte blocks, each with the three magic numbers.
bool uf2_blocks_well_formed(std::string_view bytes);

// Each family's blocks (those without a family ID count as one more family)
// must number 0 to numBlocks - 1, each once, all with the same numBlocks: the
// bootloader waits for exactly those and leaves the board in BOOTSEL until
// they are all there. `gap`, when given, is filled in for `incomplete`.
Uf2Verdict check_uf2_image(std::string_view bytes, Uf2Gap* gap = nullptr);

}  // namespace ovu
