#pragma once

// The memory a UF2 file would write: its blocks' payloads placed at their
// target addresses, kept per family because a file for several chips puts
// each chip's program at the same addresses.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/uf2_file.h"

namespace ovu {

constexpr std::uint32_t UF2_FLAG_NOT_MAIN_FLASH = 0x00000001;
constexpr std::size_t UF2_MAX_PAYLOAD = 476;

// Sparse memory: runs of bytes at addresses. Adjacent and overlapping writes
// join into one run, so a read may cross block boundaries.
class Uf2Memory {
 public:
  // Bytes that would pass the end of the 32-bit address space are dropped.
  // Where writes overlap, the later one wins, as on the chip.
  void write(std::uint32_t address, std::string_view bytes);

  // The bytes from `address` on, up to `max` or the end of its run; empty
  // when nothing was written there.
  std::string_view read(std::uint32_t address, std::size_t max) const;

  // A little-endian word, absent unless all four bytes were written.
  std::optional<std::uint32_t> word(std::uint32_t address) const;

  bool empty() const { return _runs.empty(); }
  const std::map<std::uint32_t, std::string>& runs() const { return _runs; }

 private:
  std::map<std::uint32_t, std::string> _runs;  // start address -> bytes; disjoint, not touching
};

// The memory written by the blocks of one family, or by the blocks that
// carry no family ID.
struct Uf2FamilyImage {
  std::optional<std::uint32_t> family;  // absent for blocks without the family flag
  Uf2Memory memory;
};

struct Uf2Payload {
  // Family IDs of the blocks with the family flag (those marked "not main
  // flash" too, as in check_uf2_image).
  std::set<std::uint32_t> families;
  // One per family, in the order the file first names it. Blocks marked
  // "not main flash" and blocks with a payload size over 476 add nothing.
  std::vector<Uf2FamilyImage> images;
};

// Absent when the bytes are not whole, well-formed 512-byte UF2 blocks
// (uf2_blocks_well_formed); the block numbers are not looked at. Blocks no
// boot ROM writes (ignored_blocks) add nothing, not even their family.
std::optional<Uf2Payload> read_uf2_payload(std::string_view uf2_bytes);

}  // namespace ovu
