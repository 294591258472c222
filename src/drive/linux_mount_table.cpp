#include "drive/linux_mount_table.h"

namespace ovu::linux_mounts {
namespace {

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') {
      ++pos;
    }
    if (pos > start) {
      fields.emplace_back(line.substr(start, pos - start));
    }
  }
  return fields;
}

template <typename LineFn>
void for_each_line(std::string_view text, LineFn fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string decode_octal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
        is_octal(text[i + 3])) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  // ID parent major:minor root mountpoint options [optional...] - type source superopts
  std::vector<MountEntry> entries;
  for_each_line(text, [&](std::string_view line) {
    const std::vector<std::string> fields = split_fields(line);
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") {
      ++dash;
    }
    if (fields.size() < 7 || dash + 2 >= fields.size()) {
      return;
    }
    entries.push_back({decode_octal_escapes(fields[dash + 2]), decode_octal_escapes(fields[4]),
                       decode_octal_escapes(fields[dash + 1])});
  });
  return entries;
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
  // source mountpoint type options dump pass
  std::vector<MountEntry> entries;
  for_each_line(text, [&](std::string_view line) {
    const std::vector<std::string> fields = split_fields(line);
    if (fields.size() < 3) {
      return;
    }
    entries.push_back({decode_octal_escapes(fields[0]), decode_octal_escapes(fields[1]),
                       decode_octal_escapes(fields[2])});
  });
  return entries;
}

std::set<std::string> block_fs_types(std::string_view proc_filesystems) {
  std::set<std::string> types;
  for_each_line(proc_filesystems, [&](std::string_view line) {
    const std::vector<std::string> fields = split_fields(line);
    if (fields.size() == 1) {
      types.insert(fields[0]);
    }
  });
  return types;
}

std::vector<Partition> physical_partitions(const std::vector<MountEntry>& mounts,
                                           const std::set<std::string>& block_types) {
  std::vector<Partition> partitions;
  for (const MountEntry& entry : mounts) {
    const std::string main_type = entry.fs_type.substr(0, entry.fs_type.find('.'));
    if (block_types.count(main_type) != 0) {
      partitions.push_back({entry.device, entry.mountpoint});
    }
  }
  return partitions;
}

}  // namespace ovu::linux_mounts
