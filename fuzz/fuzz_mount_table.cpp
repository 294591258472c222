// The Linux mount-table reader. Raw text of any shape must parse without
// failing into entries with non-empty fields, no more than there are lines;
// and a table written the way the kernel writes it (space, tab, line feed
// and backslash as octal escapes) must read back exactly, so no escape that
// should have been decoded survives in a mount point.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "drive/linux_mount_table.h"

namespace lm = ovu::linux_mounts;

namespace {

// The kernel's mangle(): these four characters become \ooo.
std::string kernel_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const unsigned v = static_cast<unsigned char>(c);
      out += '\\';
      out += char('0' + ((v >> 6) & 7));
      out += char('0' + ((v >> 3) & 7));
      out += char('0' + (v & 7));
    } else {
      out += c;
    }
  }
  return out;
}

// A field the kernel could print: not empty, and no NUL.
std::string field(FuzzedDataProvider& in) {
  std::string text = in.ConsumeRandomLengthString(24);
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text.empty() ? std::string("x") : text;
}

void check_raw(std::string_view text) {
  const std::size_t lines =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  const auto info = lm::parse_mountinfo(text);
  const auto mounts = lm::parse_mounts(text);
  FUZZ_CHECK(info.size() <= lines && mounts.size() <= lines);
  for (const auto* table : {&info, &mounts}) {
    for (const lm::MountEntry& entry : *table) {
      FUZZ_CHECK(!entry.device.empty() && !entry.mountpoint.empty() && !entry.fs_type.empty());
    }
  }
  const auto types = lm::block_fs_types(text);
  const auto partitions = lm::physical_partitions(mounts, types);
  FUZZ_CHECK(partitions.size() <= mounts.size());
  // A field without a backslash is taken as it stands.
  for (const std::string_view raw : {std::string_view("plain"), text.substr(0, 16)}) {
    if (raw.find('\\') == std::string_view::npos) {
      FUZZ_CHECK(lm::decode_octal_escapes(raw) == raw);
    }
    FUZZ_CHECK(lm::decode_octal_escapes(raw).size() <= raw.size());
  }
}

void check_round_trip(FuzzedDataProvider& in) {
  const std::string mountpoint = field(in), source = field(in);
  std::string type = field(in);
  FUZZ_CHECK(lm::decode_octal_escapes(kernel_escape(mountpoint)) == mountpoint);

  const std::string info_line = "36 35 98:0 / " + kernel_escape(mountpoint) +
                                " rw,noatime shared:1 - " + kernel_escape(type) + " " +
                                kernel_escape(source) + " rw,errors=continue\n";
  const auto info = lm::parse_mountinfo("25 1 0:22 / /proc rw - proc proc rw\n" + info_line);
  FUZZ_CHECK(info.size() == 2);
  FUZZ_CHECK(info[1].mountpoint == mountpoint);
  FUZZ_CHECK(info[1].device == source);
  FUZZ_CHECK(info[1].fs_type == type);

  const std::string mounts_line = kernel_escape(source) + " " + kernel_escape(mountpoint) + " " +
                                  kernel_escape(type) + " rw,relatime 0 0\n";
  const auto mounts = lm::parse_mounts(mounts_line);
  FUZZ_CHECK(mounts.size() == 1);
  FUZZ_CHECK(mounts[0].mountpoint == mountpoint && mounts[0].device == source &&
             mounts[0].fs_type == type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_raw(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  check_round_trip(in);
  return 0;
}
