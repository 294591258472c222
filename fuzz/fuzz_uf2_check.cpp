// The UF2 file check over any file. Its verdict must agree with an
// independent reading of the blocks: a file it accepts really is whole,
// well-formed blocks, and "ok" needs a block naming an RP2040/RP2350 family.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "check.h"
#include "firmware/uf2_file.h"

namespace {

std::uint32_t word_at(const std::uint8_t* block, std::size_t offset) {
  return std::uint32_t(block[offset]) | std::uint32_t(block[offset + 1]) << 8 |
         std::uint32_t(block[offset + 2]) << 16 | std::uint32_t(block[offset + 3]) << 24;
}

ovu::Uf2Verdict reference_verdict(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size % 512 != 0) {
    return ovu::Uf2Verdict::not_uf2;
  }
  bool family = false;
  for (std::size_t block = 0; block < size / 512; ++block) {
    const std::uint8_t* b = data + block * 512;
    if (word_at(b, 0) != 0x0A324655u || word_at(b, 4) != 0x9E5D5157u ||
        word_at(b, 508) != 0x0AB16F30u) {
      return ovu::Uf2Verdict::not_uf2;
    }
    const std::uint32_t id = word_at(b, 28);
    // RP2040 0xE48BFF56, absolute 0x...57, data 0x...58, RP2350 0x...59-5B.
    if ((word_at(b, 8) & 0x2000u) && id >= 0xE48BFF56u && id <= 0xE48BFF5Bu) {
      family = true;
    }
  }
  return family ? ovu::Uf2Verdict::ok : ovu::Uf2Verdict::no_known_family;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto verdict =
      ovu::check_uf2_image(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(verdict == reference_verdict(data, size));
  if (verdict != ovu::Uf2Verdict::not_uf2) {
    FUZZ_CHECK(size > 0 && size % 512 == 0);
  }
  return 0;
}
