#include "firmware/boot_rom_image.h"

#include <cstdio>

#include "firmware/uf2_file.h"
#include "firmware/uf2_payload.h"

namespace ovu {
namespace {

constexpr std::size_t kFlags = 8, kTarget = 12, kSize = 16, kNumber = 20, kTotal = 24, kFamily = 28,
                      kData = 32;
// Extension tags follow the payload, word-aligned, until the end of the
// data area (476 bytes).
constexpr std::size_t kDataEnd = 32 + 476;

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

bool inside(const MemoryRange& range, std::uint32_t address, std::uint32_t size) {
  return address >= range.start && std::uint64_t{address} + size <= range.end;
}

const MemoryRange* ram_range_of(Chip chip, std::uint32_t address) {
  static const std::vector<MemoryRange> rp2040 = uf2_ram_ranges(Chip::rp2040);
  static const std::vector<MemoryRange> rp2350 = uf2_ram_ranges(Chip::rp2350);
  for (const MemoryRange& range : chip == Chip::rp2040 ? rp2040 : rp2350) {
    if (address >= range.start && address < range.end) {
      return &range;
    }
  }
  return nullptr;
}

// Why the boot ROM would ignore this block of the image, or empty.
std::string block_refusal(Chip chip, bool ram, std::size_t index, std::uint32_t address,
                          std::uint32_t size) {
  const std::string block = "block " + std::to_string(index) + " ";
  // RP2040 §2.8.4.2, RP2350 §5.5.2: "A payload_size of 256".
  if (size != UF2_PAGE) {
    return block + "has a payload of " + std::to_string(size) + " bytes, not 256";
  }
  if (!ram) {
    const MemoryRange flash = uf2_flash_range(chip);
    // "All blocks must be targeted at 256 byte alignments."
    if (address % UF2_PAGE != 0) {
      return block + "targets " + hex(address) + ", which is not on a 256-byte page boundary";
    }
    if (!inside(flash, address, size)) {
      return block + "targets " + hex(address) + ", outside the flash (" + hex(flash.start) +
             "\u2013" + hex(flash.end) + ")";
    }
    return {};
  }
  // RAM-only images: "Blocks can be positioned with byte alignment", but
  // must fit the ranges.
  const MemoryRange* range = ram_range_of(chip, address);
  if (range == nullptr || !inside(*range, address, size)) {
    return block + "targets " + hex(address) + ", outside the SRAM the bootloader loads";
  }
  return {};
}

}  // namespace

MemoryRange uf2_flash_range(Chip chip) {
  // RP2040 §2.8.4.2: "0x10000000-0x11000000 Flash"; RP2350 §5.5.2:
  // "0x10000000-0x12000000 flash". Writes past the physical flash wrap.
  return chip == Chip::rp2040 ? MemoryRange{0x10000000, 0x11000000, "flash"}
                              : MemoryRange{0x10000000, 0x12000000, "flash"};
}

std::vector<MemoryRange> uf2_ram_ranges(Chip chip) {
  // RP2040 §2.8.4.2: "0x20000000-0x20042000 Main RAM", "0x15000000-0x15004000
  // Flash Cache"; RP2350 §5.5.2: "0x20000000-0x20082000 main RAM",
  // "0x13ffc000-0x14000000 XIP RAM".
  if (chip == Chip::rp2040) {
    return {{0x20000000, 0x20042000, "main RAM"}, {0x15000000, 0x15004000, "flash cache"}};
  }
  return {{0x20000000, 0x20082000, "main RAM"}, {0x13FFC000, 0x14000000, "XIP RAM"}};
}

bool has_ignore_tag(std::string_view block) {
  if ((read_le32(block, kFlags) & UF2_FLAG_EXTENSION_TAGS) == 0) {
    return false;
  }
  const std::uint32_t size = read_le32(block, kSize);
  if (size > UF2_MAX_PAYLOAD) {
    return false;
  }
  // Each tag: a word of size (bits 0-7, bytes including the word) and type
  // (bits 8-31), padded to a word; a zero word ends them.
  std::size_t at = (kData + size + 3) & ~std::size_t{3};
  while (at + 4 <= kDataEnd) {
    const std::uint32_t word = read_le32(block, at);
    const std::uint32_t length = word & 0xFF;
    if (word == 0 || length < 4) {
      return false;
    }
    if ((word >> 8) == (UF2_EXTENSION_RP2_IGNORE_BLOCK >> 8)) {
      return true;
    }
    at += (length + 3) & ~std::uint32_t{3};
  }
  return false;
}

bool is_e10_block(std::string_view block) {
  return (read_le32(block, kFlags) & UF2_FLAG_FAMILY_ID_PRESENT) != 0 &&
         read_le32(block, kFamily) == RP2350_ABSOLUTE_FAMILY_ID &&
         read_le32(block, kTarget) == RP2350_E10_BLOCK_ADDRESS && read_le32(block, kNumber) == 0 &&
         read_le32(block, kTotal) == 2;
}

std::vector<bool> ignored_blocks(std::string_view uf2) {
  const std::size_t count = uf2.size() / UF2_BLOCK_SIZE;
  std::vector<bool> ignored(count);
  bool other = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view block = uf2.substr(i * UF2_BLOCK_SIZE, UF2_BLOCK_SIZE);
    ignored[i] = has_ignore_tag(block);
    other = other || (!ignored[i] && !is_e10_block(block));
  }
  // The E10 block on its own is a download of its own (an incomplete one).
  for (std::size_t i = 0; other && i < count; ++i) {
    ignored[i] = ignored[i] || is_e10_block(uf2.substr(i * UF2_BLOCK_SIZE, UF2_BLOCK_SIZE));
  }
  return ignored;
}

std::optional<BootRomImage> boot_rom_image(std::string_view uf2, Chip chip,
                                           const std::set<std::uint32_t>& families) {
  if (!uf2_blocks_well_formed(uf2)) {
    return std::nullopt;
  }
  const std::vector<bool> ignored = ignored_blocks(uf2);
  BootRomImage image;
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    const std::string_view block = uf2.substr(i * UF2_BLOCK_SIZE, UF2_BLOCK_SIZE);
    const std::uint32_t flags = read_le32(block, kFlags);
    if (ignored[i] || (flags & UF2_FLAG_NOT_MAIN_FLASH) != 0 ||
        (flags & UF2_FLAG_FAMILY_ID_PRESENT) == 0) {
      continue;
    }
    const std::uint32_t family = read_le32(block, kFamily);
    if (!families.count(family) || !bootloader_takes(chip, family)) {
      continue;
    }
    const std::uint32_t address = read_le32(block, kTarget);
    if (!image.family) {
      // RP2350 §5.5.3: the first block decides the family; RP2040 §2.8.4.2
      // and RP2350 §5.5.2: its address decides flash or RAM.
      image.family = family;
      image.runs_from_ram = ram_range_of(chip, address) != nullptr;
    } else if (family != *image.family) {
      image.left_out.insert(family);
      continue;
    }
    const std::uint32_t size = read_le32(block, kSize);
    if (image.refusal.empty()) {
      image.refusal = block_refusal(chip, image.runs_from_ram, i, address, size);
    }
    if (size <= UF2_MAX_PAYLOAD) {
      image.blocks.push_back({address, block.substr(kData, size)});
    }
  }
  return image;
}

std::set<std::uint32_t> families_taken(Chip chip) {
  std::set<std::uint32_t> families;
  for (std::uint32_t family = RP2040_FAMILY_ID; family <= RP2350_FAMILY_IDS.back(); ++family) {
    if (bootloader_takes(chip, family)) {
      families.insert(family);
    }
  }
  return families;
}

std::string family_name(std::uint32_t family) {
  switch (family) {
    case RP2040_FAMILY_ID:
      return "RP2040";
    case RP2350_ABSOLUTE_FAMILY_ID:
      return "absolute addresses";
    case 0xE48BFF58:
      return "data";
    case 0xE48BFF59:
      return "RP2350 Arm";
    case 0xE48BFF5A:
      return "RP2350 RISC-V";
    default:
      return "family " + hex(family);
  }
}

}  // namespace ovu
