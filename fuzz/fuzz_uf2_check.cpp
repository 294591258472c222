// The UF2 file check over any file. Its verdict must agree with an
// independent reading of the blocks: a file it accepts really is whole,
// well-formed blocks, every family's blocks 0 to numBlocks - 1 once each,
// and "ok" needs a block naming an RP2040/RP2350 family. Blocks no boot ROM
// writes (the ignore-block extension tag; the RP2350-E10 block beside other
// blocks) count nowhere.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "firmware/uf2_file.h"

namespace {

std::uint32_t word_at(const std::uint8_t* block, std::size_t offset) {
  return std::uint32_t(block[offset]) | std::uint32_t(block[offset + 1]) << 8 |
         std::uint32_t(block[offset + 2]) << 16 | std::uint32_t(block[offset + 3]) << 24;
}

bool ignore_tagged(const std::uint8_t* b) {
  const std::uint32_t size = word_at(b, 16);
  if ((word_at(b, 8) & 0x8000u) == 0 || size > 476) {
    return false;
  }
  for (std::size_t at = 32 + (size + 3) / 4 * 4; at + 4 <= 508;) {
    const std::uint32_t tag = word_at(b, at);
    if ((tag & 0xFF) < 4) {
      return false;
    }
    if ((tag >> 8) == 0x9957E3u) {
      return true;
    }
    at += ((tag & 0xFF) + 3) / 4 * 4;
  }
  return false;
}

bool e10_shaped(const std::uint8_t* b) {
  return (word_at(b, 8) & 0x2000u) && word_at(b, 28) == 0xE48BFF57u &&
         word_at(b, 12) == 0x10FFFF00u && word_at(b, 20) == 0 && word_at(b, 24) == 2;
}

ovu::Uf2Verdict reference_verdict(const std::uint8_t* data, std::size_t size, ovu::Uf2Gap& gap) {
  if (size == 0 || size % 512 != 0) {
    return ovu::Uf2Verdict::not_uf2;
  }
  bool family = false;
  // Key: (family flag, family ID or 0); value: every (number, total) seen.
  std::map<std::pair<bool, std::uint32_t>, std::multiset<std::pair<std::uint32_t, std::uint32_t>>>
      numbers;
  std::vector<std::pair<bool, std::uint32_t>> first_seen;
  bool other_than_e10 = false;
  for (std::size_t block = 0; block < size / 512; ++block) {
    const std::uint8_t* b = data + block * 512;
    if (word_at(b, 0) != 0x0A324655u || word_at(b, 4) != 0x9E5D5157u ||
        word_at(b, 508) != 0x0AB16F30u) {
      return ovu::Uf2Verdict::not_uf2;
    }
    other_than_e10 = other_than_e10 || (!ignore_tagged(b) && !e10_shaped(b));
  }
  for (std::size_t block = 0; block < size / 512; ++block) {
    const std::uint8_t* b = data + block * 512;
    if (ignore_tagged(b) || (other_than_e10 && e10_shaped(b))) {
      continue;
    }
    const std::uint32_t id = word_at(b, 28);
    // RP2040 0xE48BFF56, absolute 0x...57, data 0x...58, RP2350 Arm secure
    // 0x...59 and RISC-V 0x...5A; no boot ROM writes Arm non-secure (0x...5B).
    if ((word_at(b, 8) & 0x2000u) && id >= 0xE48BFF56u && id <= 0xE48BFF5Au) {
      family = true;
    }
    const bool flagged = (word_at(b, 8) & 0x2000u) != 0;
    const std::pair<bool, std::uint32_t> key{flagged, flagged ? id : 0};
    if (numbers.find(key) == numbers.end()) {
      first_seen.push_back(key);
    }
    numbers[key].insert({word_at(b, 20), word_at(b, 24)});
  }
  for (const auto& [key, seen] : numbers) {
    const std::uint32_t total = seen.begin()->second;
    std::set<std::uint32_t> distinct;
    for (const auto& [number, its_total] : seen) {
      if (its_total != total || number >= total || !distinct.insert(number).second) {
        return ovu::Uf2Verdict::not_uf2;
      }
    }
  }
  for (const auto& key : first_seen) {
    const auto& seen = numbers[key];
    const std::uint32_t total = seen.begin()->second;
    if (seen.size() != total) {
      gap = {total - static_cast<std::uint32_t>(seen.size()), total};
      return ovu::Uf2Verdict::incomplete;
    }
  }
  return family ? ovu::Uf2Verdict::ok : ovu::Uf2Verdict::no_known_family;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ovu::Uf2Gap gap;
  const auto verdict =
      ovu::check_uf2_image(std::string_view(reinterpret_cast<const char*>(data), size), &gap);
  ovu::Uf2Gap expected_gap;
  FUZZ_CHECK(verdict == reference_verdict(data, size, expected_gap));
  if (verdict == ovu::Uf2Verdict::incomplete) {
    FUZZ_CHECK(gap.missing == expected_gap.missing && gap.total == expected_gap.total);
    FUZZ_CHECK(gap.missing > 0 && gap.missing <= gap.total);
  }
  if (verdict != ovu::Uf2Verdict::not_uf2) {
    FUZZ_CHECK(size > 0 && size % 512 == 0);
  }
  return 0;
}
