// What a firmware file says about itself, over any file: the UF2 payload
// view, the binary-info reader, and (on the same bytes) the INFO_UF2.TXT
// parser and the version comparison. Checked against an independent reading
// of the blocks and against the bounds the readers promise.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "firmware/binary_info.h"
#include "firmware/chips.h"
#include "firmware/uf2_payload.h"

namespace {

std::uint32_t word_at(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

bool is_uf2(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size % 512 != 0) {
    return false;
  }
  for (std::size_t at = 0; at < size; at += 512) {
    if (word_at(data + at) != 0x0A324655u || word_at(data + at + 4) != 0x9E5D5157u ||
        word_at(data + at + 508) != 0x0AB16F30u) {
      return false;
    }
  }
  return true;
}

void check_string(const std::optional<std::string>& text) {
  if (text) {
    FUZZ_CHECK(!text->empty());
    FUZZ_CHECK(text->size() < ovu::BINARY_INFO_MAX_STRING);
    FUZZ_CHECK(text->find('\0') == std::string::npos);
  }
}

void check_memory(const ovu::Uf2Memory& memory, std::size_t blocks) {
  std::uint64_t total = 0;
  std::uint64_t previous_end = 0;
  bool first = true;
  for (const auto& [start, bytes] : memory.runs()) {
    FUZZ_CHECK(!bytes.empty());
    // Runs are apart: touching or overlapping writes were joined.
    FUZZ_CHECK(first || start > previous_end);
    previous_end = std::uint64_t{start} + bytes.size();
    FUZZ_CHECK(previous_end <= (std::uint64_t{1} << 32));
    total += bytes.size();
    first = false;
  }
  FUZZ_CHECK(total <= blocks * ovu::UF2_MAX_PAYLOAD);
}

void check_uf2(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ovu::ImageFacts facts = ovu::read_image_facts(bytes);
  for (const auto* text :
       {&facts.identity.program_name, &facts.identity.version, &facts.identity.build_date,
        &facts.identity.board, &facts.identity.sdk_version}) {
    check_string(*text);
  }

  const auto payload = ovu::read_uf2_payload(bytes);
  FUZZ_CHECK(payload.has_value() == is_uf2(data, size));
  if (!payload) {
    FUZZ_CHECK(facts.families.empty() && facts.identity.empty());
    return;
  }

  // Families and, per family, the last block written: nothing comes after
  // it, so its payload is in memory as it was in the file.
  std::set<std::uint32_t> families;
  std::map<std::optional<std::uint32_t>, std::size_t> last_block;
  for (std::size_t at = 0; at < size; at += 512) {
    const std::uint32_t flags = word_at(data + at + 8);
    std::optional<std::uint32_t> family;
    if (flags & 0x2000u) {
      family = word_at(data + at + 28);
      families.insert(*family);
    }
    if ((flags & 1u) == 0 && word_at(data + at + 16) <= 476) {
      last_block[family] = at;
    }
  }
  FUZZ_CHECK(facts.families == families);
  FUZZ_CHECK(payload->families == families);
  FUZZ_CHECK(payload->images.size() == last_block.size());
  for (const auto& image : payload->images) {
    check_memory(image.memory, size / 512);
    const auto last = last_block.find(image.family);
    FUZZ_CHECK(last != last_block.end());
    const std::uint8_t* block = data + last->second;
    const std::uint32_t address = word_at(block + 12);
    const std::size_t length =
        std::min<std::uint64_t>(word_at(block + 16), (std::uint64_t{1} << 32) - address);
    const std::string_view expected(reinterpret_cast<const char*>(block + 32), length);
    FUZZ_CHECK(image.memory.read(address, length) == expected);
  }
}

bool is_space(char c) {
  return std::string_view(" \t\r\n\v\f").find(c) != std::string_view::npos;
}

void check_info_text(std::string_view text) {
  const ovu::BootloaderInfo info = ovu::parse_info_uf2(text);
  FUZZ_CHECK(info == ovu::parse_info_uf2(text.substr(0, ovu::INFO_UF2_MAX_BYTES)));
  for (const auto* value : {&info.model, &info.board_id}) {
    if (*value) {
      const std::string& v = **value;
      FUZZ_CHECK(v.find('\n') == std::string::npos);
      FUZZ_CHECK(v.empty() || (!is_space(v.front()) && !is_space(v.back())));
    }
  }
  if (info.chip == ovu::Chip::rp2040) {
    FUZZ_CHECK(info.board_id == "RPI-RP2");
  } else if (info.chip == ovu::Chip::rp2350) {
    FUZZ_CHECK(info.board_id == "RP2350");
  } else {
    FUZZ_CHECK(info.board_id != "RPI-RP2" && info.board_id != "RP2350");
  }
}

void check_versions(std::string_view text) {
  const std::string_view a = text.substr(0, text.size() / 2);
  const std::string_view b = text.substr(text.size() / 2);
  const bool same = ovu::same_version(a, b);
  FUZZ_CHECK(same == ovu::same_version(b, a));
  if (same) {
    FUZZ_CHECK(ovu::same_version(a, a) && ovu::same_version(b, b));
  }
  // Space around a version never matters.
  FUZZ_CHECK(ovu::same_version(a, " \t" + std::string(b) + "\r\n") == same);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_uf2(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_info_text(text);
  check_versions(text);
  return 0;
}
