#pragma once

// A system as a table: which paths exist, where links point, what is mounted,
// which labels the drive roots carry, and which calls fail. Stands in for
// what this machine cannot have: other operating systems, udev's by-label
// links and real bootloader drives. Writes are recorded, not made.

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drive/drive_platform.h"
#include "drive/write_chunks.h"

namespace ovu::testing {

class FakeDrivePlatform : public DrivePlatform {
 public:
  explicit FakeDrivePlatform(std::string system = "Linux") : system(std::move(system)) {}

  std::string system_name() override { return system; }

  bool exists(const std::string& path) override {
    probes.push_back(path);
    if (failing_paths.count(path) != 0) {
      throw DriveError("Cannot access " + path + ": Input/output error");
    }
    return paths.count(path) != 0;
  }

  std::string real_path(const std::string& path) override {
    const auto link = links.find(path);
    if (link == links.end()) {
      throw DriveError("Cannot resolve " + path + ": No such file or directory");
    }
    return link->second;
  }

  std::vector<Partition> partitions() override {
    ++listings;
    if (failing_listings > 0) {
      --failing_listings;
      throw DriveError("Cannot read the mount table: Permission denied");
    }
    return mounted;
  }

  std::optional<std::string> volume_label(const std::string& root) override {
    if (failing_labels.count(root) != 0) {
      throw DriveError("Cannot query " + root + ": The device is not ready");
    }
    const auto label = labels.find(root);
    if (label == labels.end()) {
      return std::nullopt;
    }
    return label->second;
  }

  // Records the bytes, then reports progress in the real layers' chunks.
  std::optional<std::string> write_file_data(const std::string& to, std::string_view data,
                                             const WriteProgressFn& progress) override {
    if (write_error) {
      throw *write_error;
    }
    writes.push_back({to, std::string(data)});
    for (std::size_t at = 0; at < data.size();) {
      at = std::min(data.size(), at + write_chunk_size(data.size()));
      if (at == data.size() && last_sync_error) {
        return last_sync_error;
      }
      if (progress) {
        progress(at, data.size());
      }
    }
    if (data.empty() && progress) {
      progress(0, 0);
    }
    return last_sync_error;
  }

  std::optional<std::string> read_text_file(const std::string& path,
                                            std::size_t max_bytes) override {
    const auto file = files.find(path);
    if (file == files.end()) {
      return std::nullopt;
    }
    return file->second.substr(0, max_bytes);
  }

  // A bootloader's INFO_UF2.TXT at `path` (or another text), there and readable.
  void info_uf2(const std::string& path, const std::string& text =
                                             "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\n"
                                             "Board-ID: RPI-RP2\n") {
    paths.insert(path);
    files[path] = text;
  }

  // A by-label link (also makes the link exist).
  void link(const std::string& entry, const std::string& device) {
    paths.insert(entry);
    links[entry] = device;
  }
  void mount(const std::string& device, const std::string& mountpoint) {
    mounted.push_back({device, mountpoint});
  }
  // Windows drive roots as that layer lists them: removable and fixed
  // drives only. A root left out here stands for a network share.
  void drives(std::initializer_list<const char*> roots) {
    for (const char* root : roots) {
      mount(root, root);
    }
  }

  std::string system;
  std::map<std::string, std::string> files;  // what read_text_file finds
  std::set<std::string> paths;
  std::set<std::string> failing_paths;
  std::map<std::string, std::string> links;
  std::vector<Partition> mounted;
  int failing_listings = 0;  // this many listings fail, then they work
  std::map<std::string, std::string> labels;
  std::set<std::string> failing_labels;
  // Writes throw this, or return this as the failure to sync the last chunk.
  std::optional<DriveError> write_error;
  std::optional<std::string> last_sync_error;

  std::vector<std::string> probes;
  int listings = 0;
  struct Write {
    std::string to;
    std::string data;
  };
  std::vector<Write> writes;
};

}  // namespace ovu::testing
