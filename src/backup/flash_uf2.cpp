#include "backup/flash_uf2.h"

#include <algorithm>

#include "firmware/uf2_file.h"

namespace ovu {
namespace {

// The UF2 format's fields and magics are the firmware layer's; a backup's
// blocks carry whole 256-byte pages, as a boot ROM writes them.
constexpr std::uint32_t kMagicStart0 = UF2_MAGIC_START0;
constexpr std::uint32_t kMagicStart1 = UF2_MAGIC_START1;
constexpr std::uint32_t kMagicEnd = UF2_MAGIC_END;
constexpr std::uint32_t kFlagFamily = UF2_FLAG_FAMILY_ID_PRESENT;
constexpr std::size_t kBlock = UF2_BLOCK_SIZE;
constexpr std::size_t kPayload = 256;

void put32(std::string& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::uint32_t get32(std::string_view in, std::size_t at) {
  return read_le32(in, at);
}

}  // namespace

std::string flash_uf2(const std::vector<FlashBytes>& ranges, std::uint32_t family) {
  std::size_t count = 0;
  for (const FlashBytes& range : ranges) {
    count += (range.bytes.size() + kPayload - 1) / kPayload;
  }
  std::string out(count * kBlock, '\0');
  std::size_t index = 0;
  for (const FlashBytes& range : ranges) {
    for (std::size_t at = 0; at < range.bytes.size(); at += kPayload, ++index) {
      const std::size_t block = index * kBlock;
      put32(out, block + 0, kMagicStart0);
      put32(out, block + 4, kMagicStart1);
      put32(out, block + 8, kFlagFamily);
      put32(out, block + 12, range.address + static_cast<std::uint32_t>(at));
      put32(out, block + 16, kPayload);
      put32(out, block + 20, static_cast<std::uint32_t>(index));
      put32(out, block + 24, static_cast<std::uint32_t>(count));
      put32(out, block + 28, family);
      const std::size_t n = std::min(kPayload, range.bytes.size() - at);
      std::copy_n(range.bytes.begin() + static_cast<std::ptrdiff_t>(at), n,
                  out.begin() + static_cast<std::ptrdiff_t>(block + 32));
      put32(out, block + 508, kMagicEnd);
    }
  }
  return out;
}

std::optional<FlashUf2> read_flash_uf2(std::string_view uf2) {
  if (uf2.empty() || uf2.size() % kBlock != 0) {
    return std::nullopt;
  }
  FlashUf2 result;
  for (std::size_t block = 0; block < uf2.size(); block += kBlock) {
    const std::string_view b = uf2.substr(block, kBlock);
    if (get32(b, 0) != kMagicStart0 || get32(b, 4) != kMagicStart1 || get32(b, 508) != kMagicEnd ||
        (get32(b, 8) & kFlagFamily) == 0 || get32(b, 16) != kPayload) {
      return std::nullopt;
    }
    const std::uint32_t family = get32(b, 28);
    if (block == 0) {
      result.family = family;
    } else if (family != result.family) {
      return std::nullopt;
    }
    const std::uint32_t address = get32(b, 12);
    auto& ranges = result.ranges;
    if (ranges.empty() ||
        std::uint64_t{ranges.back().address} + ranges.back().bytes.size() != address) {
      ranges.push_back({address, {}});
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(b.data() + 32);
    ranges.back().bytes.insert(ranges.back().bytes.end(), data, data + kPayload);
  }
  std::sort(result.ranges.begin(), result.ranges.end(),
            [](const FlashBytes& a, const FlashBytes& b) { return a.address < b.address; });
  return result;
}

std::vector<std::uint8_t> joined_bytes(const std::vector<FlashBytes>& ranges) {
  std::vector<std::uint8_t> all;
  for (const FlashBytes& range : ranges) {
    all.insert(all.end(), range.bytes.begin(), range.bytes.end());
  }
  return all;
}

}  // namespace ovu
