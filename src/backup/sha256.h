#pragma once

// SHA-256 (FIPS 180-4), for the checksum a backup's sidecar carries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ovu {

class Sha256 {
 public:
  Sha256();
  void add(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 32> finish();

 private:
  void block(const std::uint8_t* data);

  std::array<std::uint32_t, 8> _state;
  std::array<std::uint8_t, 64> _buffer{};
  std::size_t _buffered = 0;
  std::uint64_t _length = 0;
};

// Lower-case hexadecimal digest.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace ovu
