#pragma once

// Builds UF2 images as a firmware build would: 256-byte payloads, one per
// 512-byte block, with the family ID flag set.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// Images with the SDK's binary-info block, as a Pico SDK build lays out the
// start of flash: a 256-byte boot stage, the header, the entry table, the
// entries and their strings, then the "FWVER:" marker the simulator reads
// (so the marker's version can differ from the one the block names) and the
// address-mapping table last.

constexpr std::uint32_t FLASH_BASE = 0x10000000;
constexpr std::uint32_t RAM_BASE = 0x20000000;
constexpr std::uint32_t RP2350_RISCV_FAMILY = 0xE48BFF5A;
constexpr std::uint32_t ABSOLUTE_FAMILY = 0xE48BFF57;

// The binary-info strings; an absent one gets no entry.
struct InfoFields {
  std::optional<std::string> program_name, version, build_date, board, sdk_version;
};

struct InfoLayout {
  std::uint32_t header_offset = 0x100;  // from the start of flash
  // The entries point at RAM copies of the strings, found in flash only
  // through the mapping table (a copy-to-RAM build).
  bool strings_in_ram = false;
  // false: the mapping table has no zero end; its last triple repeats up to
  // the end of the image instead.
  bool mapping_table_end = true;
};

// Where things went (chip addresses), so a test can break them.
struct InfoPlaces {
  std::uint32_t header = 0, entry_table = 0, mapping_table = 0;
  // The standard entries in field order (name, version, date, board, SDK),
  // absent fields left out; and the flash address of each one's string.
  std::vector<std::uint32_t> entries, strings;
};

// The flash content from FLASH_BASE on.
inline std::string make_info_flash(const InfoFields& fields, const std::string& marker_version,
                                   const InfoLayout& layout = {}, InfoPlaces* places = nullptr) {
  struct Field {
    std::uint32_t id;
    const std::optional<std::string>* text;
  };
  const Field all[] = {{0x02031C86, &fields.program_name},
                       {0x11A9BC3A, &fields.version},
                       {0x9DA22254, &fields.build_date},
                       {0xB63CFFBB, &fields.board},
                       {0x5360B3AB, &fields.sdk_version}};
  std::vector<Field> present;
  for (const Field& f : all) {
    if (*f.text) {
      present.push_back(f);
    }
  }
  const auto align4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  const auto address = [](std::size_t offset) {
    return FLASH_BASE + static_cast<std::uint32_t>(offset);
  };

  InfoPlaces at;
  std::string flash(layout.header_offset + 20, '\0');
  at.header = address(layout.header_offset);
  // Entries a reader must skip come first: an "id and int" with the program
  // name's id, and an "id and string" with another tag.
  const std::size_t decoys = 2;
  const std::size_t table = align4(flash.size());
  const std::size_t entries = table + 4 * (decoys + present.size());
  const std::size_t strings = entries + 12 * (decoys + present.size());
  at.entry_table = address(table);
  flash.resize(strings, '\0');

  const auto put_string = [&](const std::string& text) {
    const std::size_t offset = flash.size();
    flash += text;
    flash.push_back('\0');
    flash.resize(align4(flash.size()), '\0');
    return offset;
  };
  const auto put_entry = [&](std::size_t slot, std::uint16_t type, std::uint16_t tag,
                             std::uint32_t id, std::uint32_t value) {
    const std::size_t entry = entries + 12 * slot;
    put_le32(flash, table + 4 * slot, address(entry));
    put_le32(flash, entry, type | std::uint32_t{tag} << 16);
    put_le32(flash, entry + 4, id);
    put_le32(flash, entry + 8, value);
    return address(entry);
  };
  put_entry(0, 5, 0x5052, 0x02031C86, 0x12345678);
  put_entry(1, 6, 0x1234, 0x02031C86, address(put_string("not the program name")));

  // The strings a copy-to-RAM build copies sit together, as .data does.
  const std::size_t copied = flash.size();
  const std::uint32_t ram_copy = RAM_BASE + 0x100;
  for (std::size_t i = 0; i < present.size(); ++i) {
    const std::size_t offset = put_string(**present[i].text);
    at.strings.push_back(address(offset));
    const std::uint32_t target = layout.strings_in_ram
                                     ? ram_copy + static_cast<std::uint32_t>(offset - copied)
                                     : address(offset);
    at.entries.push_back(put_entry(decoys + i, 6, 0x5052, present[i].id, target));
  }
  const std::size_t copied_end = flash.size();

  put_string(std::string(kVersionMarker) + marker_version);

  // Mapping table: an unrelated .data copy first, then the strings' copy.
  const std::size_t data = put_string("initialised data");
  const std::size_t mapping = flash.size();
  at.mapping_table = address(mapping);
  const auto put_triple = [&](std::uint32_t source, std::uint32_t start, std::uint32_t end) {
    const std::size_t t = flash.size();
    flash.resize(t + 12, '\0');
    put_le32(flash, t, source);
    put_le32(flash, t + 4, start);
    put_le32(flash, t + 8, end);
  };
  put_triple(address(data), RAM_BASE, RAM_BASE + 16);
  put_triple(address(copied), ram_copy, ram_copy + static_cast<std::uint32_t>(copied_end - copied));
  if (layout.mapping_table_end) {
    flash.resize(flash.size() + 12, '\0');
  } else {
    while (flash.size() % 256 != 0) {  // 4-aligned, so whole triples reach the block end
      put_triple(address(copied), ram_copy,
                 ram_copy + static_cast<std::uint32_t>(copied_end - copied));
    }
  }

  put_le32(flash, layout.header_offset, 0x7188EBF2);
  put_le32(flash, layout.header_offset + 4, address(table));
  put_le32(flash, layout.header_offset + 8, address(entries));
  put_le32(flash, layout.header_offset + 12, address(mapping));
  put_le32(flash, layout.header_offset + 16, 0xE71AA390);
  if (places != nullptr) {
    *places = at;
  }
  return flash;
}

// A UF2 image writing `flash` at `base`, 256 bytes a block (the last block
// padded with zeros).
inline std::string uf2_from_flash(const std::string& flash, std::uint32_t family,
                                  std::uint32_t base = FLASH_BASE) {
  const std::size_t blocks = (flash.size() + 255) / 256;
  std::string program = flash;
  program.resize(blocks * 256, '\0');
  std::string image(blocks * 512, '\0');
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t at = b * 512;
    put_le32(image, at + 0, 0x0A324655);
    put_le32(image, at + 4, 0x9E5D5157);
    put_le32(image, at + 8, 0x00002000);
    put_le32(image, at + 12, base + static_cast<std::uint32_t>(b * 256));
    put_le32(image, at + 16, 256);
    put_le32(image, at + 20, static_cast<std::uint32_t>(b));
    put_le32(image, at + 24, static_cast<std::uint32_t>(blocks));
    put_le32(image, at + 28, family);
    std::memcpy(image.data() + at + 32, program.data() + b * 256, 256);
    put_le32(image, at + 508, 0x0AB16F30);
  }
  return image;
}

inline std::string make_uf2_with_info(std::uint32_t family, const InfoFields& fields,
                                      const std::string& marker_version,
                                      const InfoLayout& layout = {}) {
  return uf2_from_flash(make_info_flash(fields, marker_version, layout), family);
}

}  // namespace ovu::testing
