#pragma once

// What an RP2040 or RP2350 boot ROM makes of a UF2 file: which blocks it
// ignores, which family it takes, and which blocks it would refuse, read
// from the datasheets (RP2040 §2.8.4.2 "UF2 Format Details"; RP2350 §5.5.2
// "UF2 format details", §5.5.3 "UF2 targeting rules", Appendix E RP2350-E10).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/chips.h"

namespace ovu {

constexpr std::uint32_t UF2_FLAG_EXTENSION_TAGS = 0x00008000;
// The UF2 extension tag picotool puts on a block that no boot ROM is to write.
constexpr std::uint32_t UF2_EXTENSION_RP2_IGNORE_BLOCK = 0x9957E304;
constexpr std::uint32_t RP2350_ABSOLUTE_FAMILY_ID = 0xE48BFF57;
// Where the SDK puts its RP2350-E10 workaround block: "block 0 of 2" of the
// absolute family, one page below 16 MiB.
constexpr std::uint32_t RP2350_E10_BLOCK_ADDRESS = 0x10FFFF00;
constexpr std::uint32_t UF2_PAGE = 256;

// A memory range a boot ROM takes UF2 blocks for: [start, end).
struct MemoryRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  const char* name = "";
};

// The flash window the boot ROM accepts a flash image in.
MemoryRange uf2_flash_range(Chip chip);
// The SRAM ranges it accepts a RAM-only image in.
std::vector<MemoryRange> uf2_ram_ranges(Chip chip);

// Whether the block (512 bytes) carries the ignore-block extension tag.
bool has_ignore_tag(std::string_view block);
// Whether it has the shape of the RP2350-E10 workaround block.
bool is_e10_block(std::string_view block);

// The blocks no boot ROM writes: tagged ones, and E10-shaped ones when the
// file holds other blocks. One flag per block of `uf2` (whole, well-formed
// blocks assumed).
std::vector<bool> ignored_blocks(std::string_view uf2);

struct BootRomBlock {
  std::uint32_t address = 0;
  std::string_view payload;
};

// The one image a boot ROM of `chip` would take from the file.
struct BootRomImage {
  std::optional<std::uint32_t> family;  // absent: no block of a family the chip takes
  bool runs_from_ram = false;           // the first block targets SRAM
  std::vector<BootRomBlock> blocks;     // the family's blocks, in file order
  // Families the chip takes that the file also has an image for, left out.
  std::set<std::uint32_t> left_out;
  // Why the boot ROM would ignore blocks of the image; empty when it takes all.
  std::string refusal;
};

// `families`: those the boot ROM takes (bootloader_takes for `chip`, or
// fewer). Absent when the bytes are not well-formed UF2 blocks.
std::optional<BootRomImage> boot_rom_image(std::string_view uf2, Chip chip,
                                           const std::set<std::uint32_t>& families);

// All the families `chip` takes.
std::set<std::uint32_t> families_taken(Chip chip);

// "RP2350 RISC-V", "RP2040", ...; a family without a name as hex.
std::string family_name(std::uint32_t family);

}  // namespace ovu
