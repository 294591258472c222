#pragma once

// Builds UF2 images as a firmware build would: 256-byte payloads, one per
// 512-byte block, with the family ID flag set.

#include <cstdint>
#include <cstring>
#include <string>

namespace ovu::testing {

constexpr std::uint32_t RP2040_FAMILY = 0xE48BFF56;
constexpr std::uint32_t RP2350_ARM_S_FAMILY = 0xE48BFF59;
constexpr std::uint32_t SAMD21_FAMILY = 0x68ED2B88;

inline void put_le32(std::string& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

inline std::uint32_t get_le32(const std::string& in, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return value;
}

// The simulated bootloader reads the version from this marker in the image.
constexpr const char* kVersionMarker = "FWVER:";

// An image whose program data carries `version`, spread over `blocks` blocks.
inline std::string make_uf2(std::uint32_t family, const std::string& version, int blocks = 3,
                            bool family_flag = true) {
  std::string program = std::string(kVersionMarker) + version + '\0';
  program.resize(static_cast<std::size_t>(blocks) * 256, '\x5A');
  std::string image(static_cast<std::size_t>(blocks) * 512, '\0');
  for (int b = 0; b < blocks; ++b) {
    const std::size_t at = static_cast<std::size_t>(b) * 512;
    put_le32(image, at + 0, 0x0A324655);
    put_le32(image, at + 4, 0x9E5D5157);
    put_le32(image, at + 8, family_flag ? 0x00002000 : 0);
    put_le32(image, at + 12, 0x10000000 + static_cast<std::uint32_t>(b) * 256);
    put_le32(image, at + 16, 256);
    put_le32(image, at + 20, static_cast<std::uint32_t>(b));
    put_le32(image, at + 24, static_cast<std::uint32_t>(blocks));
    put_le32(image, at + 28, family_flag ? family : 0);
    std::memcpy(image.data() + at + 32, program.data() + static_cast<std::size_t>(b) * 256, 256);
    put_le32(image, at + 508, 0x0AB16F30);
  }
  return image;
}

}  // namespace ovu::testing
