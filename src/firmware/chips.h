#pragma once

// Which chip a bootloader is and which chips an image is for, from the UF2
// family IDs and the bootloader's INFO_UF2.TXT.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ovu {

enum class Chip { rp2040, rp2350 };

constexpr std::uint32_t RP2040_FAMILY_ID = 0xE48BFF56;
// Absolute, data, RP2350 Arm secure, RP2350 RISC-V.
constexpr std::array<std::uint32_t, 4> RP2350_FAMILY_IDS = {0xE48BFF57, 0xE48BFF58, 0xE48BFF59,
                                                            0xE48BFF5A};

// Whether that chip's bootloader writes blocks of this family.
bool bootloader_takes(Chip chip, std::uint32_t family);

// The chips whose bootloader takes at least one of these families; empty
// when none does.
std::set<Chip> chips_for_families(const std::set<std::uint32_t>& families);

// "RP2040", "RP2350" or "RP2040 and RP2350"; an empty set gives an empty
// text, so the caller words the "for no RP chip" case itself.
std::string chips_text(const std::set<Chip>& chips);

// What the bootloader's INFO_UF2.TXT says about it.
struct BootloaderInfo {
  std::optional<std::string> model;     // "Model:" value, trimmed
  std::optional<std::string> board_id;  // "Board-ID:" value, trimmed
  // From the Board-ID alone: "RPI-RP2" is an RP2040, "RP2350" an RP2350;
  // any other (or none) is absent, as boards may name theirs differently.
  std::optional<Chip> chip;

  bool operator==(const BootloaderInfo&) const = default;
};

// Only this much of the file is read; the rest is ignored.
constexpr std::size_t INFO_UF2_MAX_BYTES = 4096;

// Lines "Key: value", ended by LF or CR LF; lines without a colon are
// skipped; for a repeated key the first line counts.
BootloaderInfo parse_info_uf2(std::string_view text);

}  // namespace ovu
