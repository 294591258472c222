#include "firmware/uf2_payload.h"

#include <algorithm>
#include <iterator>

#include "firmware/boot_rom_image.h"
#include "firmware/uf2_file.h"

namespace ovu {
namespace {

std::uint64_t end_of(const std::pair<const std::uint32_t, std::string>& run) {
  return std::uint64_t{run.first} + run.second.size();
}

}  // namespace

void Uf2Memory::write(std::uint32_t address, std::string_view bytes) {
  const std::uint64_t limit = std::uint64_t{1} << 32;
  if (bytes.empty()) {
    return;
  }
  bytes = bytes.substr(
      0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit - address)));
  const std::uint64_t new_end = std::uint64_t{address} + bytes.size();

  // Extend the run that holds or touches `address`, or start one there.
  auto run = _runs.upper_bound(address);
  if (run != _runs.begin() && end_of(*std::prev(run)) >= address) {
    --run;
  } else {
    run = _runs.emplace(address, std::string()).first;
  }
  std::string& data = run->second;
  const std::size_t offset = address - run->first;
  if (data.size() < offset + bytes.size()) {
    data.resize(offset + bytes.size());
  }
  std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));

  // Take in the later runs the write reached; their bytes under the new ones
  // are replaced, the rest kept.
  auto next = std::next(run);
  while (next != _runs.end() && next->first <= new_end) {
    const std::uint64_t run_end = end_of(*run);
    if (end_of(*next) > run_end) {
      data.append(next->second, static_cast<std::size_t>(run_end - next->first));
    }
    next = _runs.erase(next);
  }
}

std::string_view Uf2Memory::read(std::uint32_t address, std::size_t max) const {
  auto run = _runs.upper_bound(address);
  if (run == _runs.begin()) {
    return {};
  }
  --run;
  const std::uint64_t offset = address - run->first;
  if (offset >= run->second.size()) {
    return {};
  }
  return std::string_view(run->second).substr(static_cast<std::size_t>(offset), max);
}

std::optional<std::uint32_t> Uf2Memory::word(std::uint32_t address) const {
  const std::string_view bytes = read(address, 4);
  if (bytes.size() < 4) {
    return std::nullopt;
  }
  return read_le32(bytes, 0);
}

std::optional<Uf2Payload> read_uf2_payload(std::string_view uf2_bytes) {
  if (!uf2_blocks_well_formed(uf2_bytes)) {
    return std::nullopt;
  }
  Uf2Payload payload;
  std::map<std::optional<std::uint32_t>, std::size_t> image_of;  // family -> index in images
  const std::vector<bool> ignored = ignored_blocks(uf2_bytes);
  for (std::size_t at = 0; at < uf2_bytes.size(); at += UF2_BLOCK_SIZE) {
    if (ignored[at / UF2_BLOCK_SIZE]) {
      continue;  // no part of any image, nor of the file's families
    }
    const std::string_view block = uf2_bytes.substr(at, UF2_BLOCK_SIZE);
    const std::uint32_t flags = read_le32(block, 8);
    std::optional<std::uint32_t> family;
    if ((flags & UF2_FLAG_FAMILY_ID_PRESENT) != 0) {
      family = read_le32(block, 28);
      payload.families.insert(*family);
    }
    const std::uint32_t size = read_le32(block, 16);
    if ((flags & UF2_FLAG_NOT_MAIN_FLASH) != 0 || size > UF2_MAX_PAYLOAD) {
      continue;
    }
    const auto [known, added] = image_of.emplace(family, payload.images.size());
    if (added) {
      payload.images.push_back(Uf2FamilyImage{family, {}});
    }
    payload.images[known->second].memory.write(read_le32(block, 12), block.substr(32, size));
  }
  return payload;
}

}  // namespace ovu
