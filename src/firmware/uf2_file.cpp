#include "firmware/uf2_file.h"

#include "firmware/chips.h"

namespace ovu {
namespace {}  // namespace

bool is_rp_family(std::uint32_t family_id) {
  // Only what a boot ROM writes: an image of other families would be
  // refused after the touch, with the board left in its bootloader.
  return !chips_for_families({family_id}).empty();
}

Uf2Verdict check_uf2_image(std::string_view bytes) {
  if (bytes.empty() || bytes.size() % UF2_BLOCK_SIZE != 0) {
    return Uf2Verdict::not_uf2;
  }
  bool known_family = false;
  for (std::size_t at = 0; at < bytes.size(); at += UF2_BLOCK_SIZE) {
    const std::string_view block = bytes.substr(at, UF2_BLOCK_SIZE);
    if (read_le32(block, 0) != UF2_MAGIC_START0 || read_le32(block, 4) != UF2_MAGIC_START1 ||
        read_le32(block, UF2_BLOCK_SIZE - 4) != UF2_MAGIC_END) {
      return Uf2Verdict::not_uf2;
    }
    const std::uint32_t flags = read_le32(block, 8);
    if ((flags & UF2_FLAG_FAMILY_ID_PRESENT) != 0 && is_rp_family(read_le32(block, 28))) {
      known_family = true;
    }
  }
  return known_family ? Uf2Verdict::ok : Uf2Verdict::no_known_family;
}

}  // namespace ovu
