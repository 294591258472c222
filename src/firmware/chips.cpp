#include "firmware/chips.h"

#include <algorithm>

#include "firmware/text_trim.h"

namespace ovu {

bool bootloader_takes(Chip chip, std::uint32_t family) {
  switch (chip) {
    case Chip::rp2040:
      return family == RP2040_FAMILY_ID;
    case Chip::rp2350:
      return std::find(RP2350_FAMILY_IDS.begin(), RP2350_FAMILY_IDS.end(), family) !=
             RP2350_FAMILY_IDS.end();
  }
  return false;
}

std::set<Chip> chips_for_families(const std::set<std::uint32_t>& families) {
  std::set<Chip> chips;
  for (const Chip chip : {Chip::rp2040, Chip::rp2350}) {
    for (const std::uint32_t family : families) {
      if (bootloader_takes(chip, family)) {
        chips.insert(chip);
        break;
      }
    }
  }
  return chips;
}

std::string chips_text(const std::set<Chip>& chips) {
  const bool rp2040 = chips.count(Chip::rp2040) != 0;
  const bool rp2350 = chips.count(Chip::rp2350) != 0;
  if (rp2040 && rp2350) {
    return "RP2040 and RP2350";
  }
  if (rp2040) {
    return "RP2040";
  }
  if (rp2350) {
    return "RP2350";
  }
  return {};
}

BootloaderInfo parse_info_uf2(std::string_view text) {
  text = text.substr(0, std::min(text.size(), INFO_UF2_MAX_BYTES));
  BootloaderInfo info;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view key = trim_space(line.substr(0, colon));
    const std::string_view value = trim_space(line.substr(colon + 1));
    if (key == "Model" && !info.model) {
      info.model = std::string(value);
    } else if (key == "Board-ID" && !info.board_id) {
      info.board_id = std::string(value);
    }
  }
  if (info.board_id == "RPI-RP2") {
    info.chip = Chip::rp2040;
  } else if (info.board_id == "RP2350") {
    info.chip = Chip::rp2350;
  }
  return info;
}

}  // namespace ovu
