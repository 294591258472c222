#pragma once

// A stretch of a board's flash kept as a UF2 file: 256-byte blocks at the
// bytes' own addresses, of the board's chip's family, so that writing the
// file back puts exactly those bytes where they were.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovu {

// Bytes read from flash at an address; whole 256-byte pages.
struct FlashBytes {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const FlashBytes&) const = default;
};

// The ranges as UF2 blocks of `family`, in address order.
std::string flash_uf2(const std::vector<FlashBytes>& ranges, std::uint32_t family);

struct FlashUf2 {
  std::uint32_t family = 0;
  std::vector<FlashBytes> ranges;  // touching blocks joined, in address order
};

// Absent unless every block is a well-formed 256-byte block of one family.
std::optional<FlashUf2> read_flash_uf2(std::string_view uf2);

// The ranges' bytes one after another, in order: what the sidecar's
// checksum is taken over.
std::vector<std::uint8_t> joined_bytes(const std::vector<FlashBytes>& ranges);

}  // namespace ovu
