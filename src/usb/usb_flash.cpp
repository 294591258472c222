#include "usb/usb_flash.h"

#include <algorithm>
#include <array>
#include <map>

#include "firmware/uf2_payload.h"
#include "usb/picoboot.h"

namespace ovu {
namespace {

// Per command: small enough that one transfer finishes well inside its
// time-out, large enough that the 32-byte commands cost nothing.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kRebootDelayMs = 500;
// Flash is at most 16 MiB from its start.
constexpr std::uint64_t kFlashEnd = std::uint64_t{FLASH_START} + 16 * 1024 * 1024;

// GET_INFO of the partition table (type 2) with PT_INFO (flag 1): the reply
// is laid out as the ROM's get_partition_table_info fills its buffer: first
// the flags it answered, then a word whose bits 0-7 are the partition count
// and bit 8 whether a partition table is present.
constexpr std::uint8_t kInfoPartitionTable = 2;
constexpr std::uint32_t kPtInfo = 0x0001;

UsbFlashResult unavailable(std::string reason) {
  UsbFlashResult result;
  result.kind = UsbFlashResult::Kind::unavailable;
  result.reason = std::move(reason);
  return result;
}

UsbFlashResult usb_failed(std::string reason) {
  UsbFlashResult result;
  result.kind = UsbFlashResult::Kind::usb_failed;
  result.reason = std::move(reason);
  return result;
}

std::uint32_t get32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

// Whether the RP2350's boot ROM reports a partition table; absent when it
// would not say.
std::optional<bool> has_partition_table(Picoboot& picoboot) {
  std::array<std::uint8_t, 256> reply{};
  if (!picoboot.get_info(kInfoPartitionTable, kPtInfo, reply).ok()) {
    return std::nullopt;
  }
  if ((get32(reply.data()) & kPtInfo) == 0) {
    return std::nullopt;
  }
  return (get32(reply.data() + 4) & 0x100) != 0;
}

}  // namespace

std::vector<FlashRange> flash_ranges(std::string_view uf2,
                                     const std::set<std::uint32_t>& families) {
  const auto payload = read_uf2_payload(uf2);
  if (!payload) {
    return {};
  }
  // Page address -> its bytes, the blocks' payloads laid over erased flash.
  std::map<std::uint32_t, std::array<std::uint8_t, FLASH_PAGE>> pages;
  for (const Uf2FamilyImage& image : payload->images) {
    if (!image.family || !families.count(*image.family)) {
      continue;
    }
    for (const auto& [start, bytes] : image.memory.runs()) {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t address = start + static_cast<std::uint32_t>(i);
        auto [page, added] = pages.try_emplace(address & ~(FLASH_PAGE - 1));
        if (added) {
          page->second.fill(0xFF);
        }
        page->second[address & (FLASH_PAGE - 1)] = static_cast<std::uint8_t>(bytes[i]);
      }
    }
  }
  std::vector<FlashRange> ranges;
  for (const auto& [address, bytes] : pages) {
    if (ranges.empty() ||
        std::uint64_t{ranges.back().address} + ranges.back().bytes.size() != address) {
      ranges.push_back({address, {}});
    }
    ranges.back().bytes.insert(ranges.back().bytes.end(), bytes.begin(), bytes.end());
  }
  return ranges;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> erase_ranges(
    const std::vector<FlashRange>& ranges) {
  std::set<std::uint32_t> sectors;
  for (const FlashRange& range : ranges) {
    const std::uint64_t end = std::uint64_t{range.address} + range.bytes.size();
    for (std::uint64_t at = range.address & ~std::uint64_t{FLASH_SECTOR - 1}; at < end;
         at += FLASH_SECTOR) {
      sectors.insert(static_cast<std::uint32_t>(at));
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> erases;
  // Appends to the last range when it is of the same kind and touches it.
  auto add = [&erases](std::uint32_t address, std::uint32_t size, bool block) {
    if (!erases.empty()) {
      auto& [last, last_size] = erases.back();
      const bool last_block = last % FLASH_BLOCK == 0 && last_size % FLASH_BLOCK == 0;
      if (last + last_size == address && last_block == block) {
        last_size += size;
        return;
      }
    }
    erases.emplace_back(address, size);
  };
  for (auto it = sectors.begin(); it != sectors.end();) {
    const std::uint32_t sector = *it;
    bool whole_block = sector % FLASH_BLOCK == 0;
    for (std::uint32_t s = 1; whole_block && s < FLASH_BLOCK / FLASH_SECTOR; ++s) {
      whole_block = sectors.count(sector + s * FLASH_SECTOR) != 0;
    }
    if (whole_block) {
      add(sector, FLASH_BLOCK, true);
      std::advance(it, FLASH_BLOCK / FLASH_SECTOR);
    } else {
      add(sector, FLASH_SECTOR, false);
      ++it;
    }
  }
  return erases;
}

namespace {

// What each sector the ranges touch holds once they are written.
std::map<std::uint32_t, std::vector<std::uint8_t>> written_sectors(
    const std::vector<FlashRange>& ranges) {
  std::map<std::uint32_t, std::vector<std::uint8_t>> sectors;
  for (const FlashRange& range : ranges) {
    for (std::size_t i = 0; i < range.bytes.size(); i += FLASH_PAGE) {
      const std::uint32_t address = range.address + static_cast<std::uint32_t>(i);
      auto [sector, added] = sectors.try_emplace(address & ~(FLASH_SECTOR - 1));
      if (added) {
        sector->second.assign(FLASH_SECTOR, 0xFF);
      }
      std::copy_n(range.bytes.begin() + static_cast<std::ptrdiff_t>(i), FLASH_PAGE,
                  sector->second.begin() + (address & (FLASH_SECTOR - 1)));
    }
  }
  return sectors;
}

}  // namespace

PicobootResult matching_sectors(Picoboot& picoboot, const std::vector<FlashRange>& ranges,
                                std::set<std::uint32_t>& matching,
                                const std::function<void(std::size_t)>& advanced) {
  matching.clear();
  const auto sectors = written_sectors(ranges);
  std::vector<std::uint8_t> back;
  for (auto it = sectors.begin(); it != sectors.end();) {
    // A run of neighbouring sectors, read in one transfer.
    auto end = std::next(it);
    while (end != sectors.end() && end->first == std::prev(end)->first + FLASH_SECTOR &&
           (end->first - it->first) < kChunk) {
      ++end;
    }
    back.resize(static_cast<std::size_t>(std::distance(it, end)) * FLASH_SECTOR);
    if (auto done = picoboot.read(it->first, back); !done.ok()) {
      return done;
    }
    if (advanced) {
      advanced(back.size());
    }
    for (auto at = back.begin(); it != end; ++it, at += FLASH_SECTOR) {
      if (std::equal(it->second.begin(), it->second.end(), at)) {
        matching.insert(it->first);
      }
    }
  }
  if (!ranges.empty() && matching.size() != sectors.size()) {
    matching.erase(ranges.front().address & ~(FLASH_SECTOR - 1));
  }
  return {};
}

std::vector<FlashRange> without_sectors(const std::vector<FlashRange>& ranges,
                                        const std::set<std::uint32_t>& sectors) {
  std::vector<FlashRange> out;
  for (const FlashRange& range : ranges) {
    bool open = false;
    for (std::size_t i = 0; i < range.bytes.size(); i += FLASH_PAGE) {
      const std::uint32_t address = range.address + static_cast<std::uint32_t>(i);
      if (sectors.count(address & ~(FLASH_SECTOR - 1))) {
        open = false;
        continue;
      }
      if (!open) {
        out.push_back({address, {}});
        open = true;
      }
      const auto page = range.bytes.begin() + static_cast<std::ptrdiff_t>(i);
      out.back().bytes.insert(out.back().bytes.end(), page, page + FLASH_PAGE);
    }
  }
  return out;
}

UsbFlashResult flash_over_usb(UsbFacility& usb, const BootRom& rom, std::string_view uf2,
                              const std::set<std::uint32_t>& families,
                              const UsbFlashCallbacks& callbacks) {
  const std::vector<FlashRange> ranges = flash_ranges(uf2, families);
  if (ranges.empty()) {
    UsbFlashResult result;
    result.kind = UsbFlashResult::Kind::wrong_family;
    return result;
  }
  // The sectors read to compare, then the bytes written and read back.
  std::uint64_t total = written_sectors(ranges).size() * std::uint64_t{FLASH_SECTOR};
  for (const FlashRange& range : ranges) {
    if (range.address < FLASH_START ||
        std::uint64_t{range.address} + range.bytes.size() > kFlashEnd) {
      return unavailable("the image writes outside flash");
    }
    total += 2 * range.bytes.size();
  }
  const auto interface = find_picoboot_interface(rom.device.interfaces);
  if (!interface) {
    return unavailable("the boot ROM has no PICOBOOT interface");
  }
  UsbError error = UsbError::none;
  const auto device = usb.open(rom.device, error);
  if (!device) {
    return unavailable(usb_error_text(error));
  }
  if (const UsbError claimed = device->claim(interface->number); claimed != UsbError::none) {
    return unavailable(usb_error_text(claimed));
  }
  Picoboot picoboot(*device, *interface);
  // Whatever an earlier program left half done.
  picoboot.interface_reset();

  // After a failure the boot ROM must serve its drive again.
  auto fail = [&](const PicobootResult& result) {
    picoboot.interface_reset();
    device->release(interface->number);
    return usb_failed(result.text);
  };

  if (rom.chip == Chip::rp2350) {
    // With a partition table the boot ROM places images by its own rules,
    // which a raw write would not follow.
    if (has_partition_table(picoboot).value_or(false)) {
      device->release(interface->number);
      return unavailable("the boot ROM has a partition table");
    }
  }
  if (auto done = picoboot.exclusive_access(1); !done.ok()) {
    return fail(done);
  }
  // Some RP2350s ignore an erase outside this state, without an error.
  if (auto done = picoboot.exit_xip(); !done.ok()) {
    return fail(done);
  }
  if (callbacks.phase) {
    callbacks.phase(UsbFlashPhase::writing);
  }
  std::uint64_t moved = 0;
  auto advance = [&](std::size_t bytes) {
    moved += bytes;
    if (callbacks.progress) {
      callbacks.progress(moved, total);
    }
  };
  // What is there already is left alone: a re-flash costs about one read.
  std::set<std::uint32_t> matching;
  if (auto done = matching_sectors(picoboot, ranges, matching, advance); !done.ok()) {
    return fail(done);
  }
  const std::vector<FlashRange> changed = without_sectors(ranges, matching);
  for (const FlashRange& range : ranges) {
    total -= 2 * range.bytes.size();
  }
  for (const FlashRange& range : changed) {
    total += 2 * range.bytes.size();
  }
  for (const auto& [address, size] : erase_ranges(changed)) {
    if (auto done = picoboot.flash_erase(address, size); !done.ok()) {
      return fail(done);
    }
  }
  std::size_t written = 0;
  for (const FlashRange& range : changed) {
    for (std::size_t at = 0; at < range.bytes.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, range.bytes.size() - at);
      const auto address = range.address + static_cast<std::uint32_t>(at);
      if (auto done = picoboot.write(address, std::span(range.bytes).subspan(at, n)); !done.ok()) {
        return fail(done);
      }
      written += n;
      advance(n);
    }
  }
  if (callbacks.phase) {
    callbacks.phase(UsbFlashPhase::verifying);
  }
  std::vector<std::uint8_t> back(kChunk);
  for (const FlashRange& range : changed) {
    for (std::size_t at = 0; at < range.bytes.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, range.bytes.size() - at);
      const auto address = range.address + static_cast<std::uint32_t>(at);
      const auto buffer = std::span(back).first(n);
      if (auto done = picoboot.read(address, buffer); !done.ok()) {
        return fail(done);
      }
      const auto expected = std::span(range.bytes).subspan(at, n);
      const auto [mine, theirs] = std::mismatch(expected.begin(), expected.end(), buffer.begin());
      if (mine != expected.end()) {
        picoboot.interface_reset();
        device->release(interface->number);
        UsbFlashResult result;
        result.kind = UsbFlashResult::Kind::verify_failed;
        result.bytes_written = written;
        result.bytes_matched = matching.size() * FLASH_SECTOR;
        result.address = address + static_cast<std::uint32_t>(mine - expected.begin());
        return result;
      }
      advance(n);
    }
  }
  // The delay lets the acknowledgement reach us before the chip resets.
  const PicobootResult rebooted = rom.chip == Chip::rp2350
                                      ? picoboot.reboot2(0, kRebootDelayMs, 0, 0)
                                      : picoboot.reboot(0, 0, kRebootDelayMs);
  if (!rebooted.ok() && rebooted.error != UsbError::gone) {
    return fail(rebooted);
  }
  device->release(interface->number);
  UsbFlashResult result;
  result.bytes_written = written;
  result.bytes_matched = matching.size() * FLASH_SECTOR;
  return result;
}

}  // namespace ovu
