#include "firmware/uf2_file.h"

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "firmware/boot_rom_image.h"
#include "firmware/chips.h"

namespace ovu {
namespace {

constexpr std::size_t BLOCK_NO_OFFSET = 20;
constexpr std::size_t NUM_BLOCKS_OFFSET = 24;

// One family's blocks as read so far.
struct FamilyBlocks {
  std::uint32_t total = 0;
  std::set<std::uint32_t> seen;  // the block numbers; no more than the file has blocks
};

}  // namespace

bool is_rp_family(std::uint32_t family_id) {
  // Only what a boot ROM writes: an image of other families would be
  // refused after the touch, with the board left in its bootloader.
  return !chips_for_families({family_id}).empty();
}

bool uf2_blocks_well_formed(std::string_view bytes) {
  if (bytes.empty() || bytes.size() % UF2_BLOCK_SIZE != 0) {
    return false;
  }
  for (std::size_t at = 0; at < bytes.size(); at += UF2_BLOCK_SIZE) {
    const std::string_view block = bytes.substr(at, UF2_BLOCK_SIZE);
    if (read_le32(block, 0) != UF2_MAGIC_START0 || read_le32(block, 4) != UF2_MAGIC_START1 ||
        read_le32(block, UF2_BLOCK_SIZE - 4) != UF2_MAGIC_END) {
      return false;
    }
  }
  return true;
}

Uf2Verdict check_uf2_image(std::string_view bytes, Uf2Gap* gap) {
  if (!uf2_blocks_well_formed(bytes)) {
    return Uf2Verdict::not_uf2;
  }
  bool known_family = false;
  // In the order the families first appear, so "the first incomplete one" is
  // the one the file starts with.
  std::vector<std::optional<std::uint32_t>> order;
  std::map<std::optional<std::uint32_t>, FamilyBlocks> families;
  // Blocks no boot ROM writes belong to no image (RP2350 Appendix E, E10).
  const std::vector<bool> ignored = ignored_blocks(bytes);
  for (std::size_t at = 0; at < bytes.size(); at += UF2_BLOCK_SIZE) {
    if (ignored[at / UF2_BLOCK_SIZE]) {
      continue;
    }
    const std::string_view block = bytes.substr(at, UF2_BLOCK_SIZE);
    const std::uint32_t flags = read_le32(block, 8);
    std::optional<std::uint32_t> family;
    if ((flags & UF2_FLAG_FAMILY_ID_PRESENT) != 0) {
      family = read_le32(block, 28);
      known_family = known_family || is_rp_family(*family);
    }
    const std::uint32_t number = read_le32(block, BLOCK_NO_OFFSET);
    const std::uint32_t total = read_le32(block, NUM_BLOCKS_OFFSET);
    auto [entry, first] = families.try_emplace(family);
    FamilyBlocks& blocks = entry->second;
    if (first) {
      order.push_back(family);
      blocks.total = total;
    }
    // A block number past the total, a second block with the same number, or
    // a block that disagrees on the total: not one build's image (two run
    // together, or a damaged header). The bootloader's count would not match
    // the file, and no number of "missing" blocks describes it, so it is
    // refused as no UF2 file at all.
    if (total != blocks.total || number >= total || !blocks.seen.insert(number).second) {
      return Uf2Verdict::not_uf2;
    }
  }
  for (const auto& family : order) {
    const FamilyBlocks& blocks = families.at(family);
    const auto present = static_cast<std::uint32_t>(blocks.seen.size());
    if (present != blocks.total) {
      if (gap != nullptr) {
        *gap = {blocks.total - present, blocks.total};
      }
      return Uf2Verdict::incomplete;
    }
  }
  return known_family ? Uf2Verdict::ok : Uf2Verdict::no_known_family;
}

}  // namespace ovu
