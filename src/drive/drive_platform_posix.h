#pragma once

#include "drive/drive_platform.h"

namespace ovu {

// File services shared by Linux and macOS; each system adds its own name and
// its own way of listing the mounted partitions.
class PosixDrivePlatform : public DrivePlatform {
 public:
  bool exists(const std::string& path) override;
  std::string real_path(const std::string& path) override;
  // Windows only; there is no such thing here.
  std::optional<std::string> volume_label(const std::string& root) override;
  std::optional<std::string> write_file_data(const std::string& to, std::string_view data,
                                             const WriteProgressFn& progress) override;
  std::optional<std::string> read_text_file(const std::string& path,
                                            std::size_t max_bytes) override;
};

}  // namespace ovu
