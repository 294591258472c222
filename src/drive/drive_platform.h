#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ovu {

// A failure of the system while searching for or writing to a drive. The
// description names the path and the system's reason.
class DriveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Partition {
  std::string device;      // device path, e.g. /dev/sdb1 or E:\ on Windows
  std::string mountpoint;  // as the system reports it, separator or not
};

// Bytes that have reached the drive so far, and the whole size.
using WriteProgressFn = std::function<void(std::uint64_t written, std::uint64_t total)>;

// What the drive search needs from the system. Paths are UTF-8.
class DrivePlatform {
 public:
  virtual ~DrivePlatform() = default;
  // "Windows", "Linux" or "Darwin".
  virtual std::string system_name() = 0;
  virtual bool exists(const std::string& path) = 0;
  // Resolves symbolic links; throws DriveError on failure.
  virtual std::string real_path(const std::string& path) = 0;
  // Mounted partitions of physical devices; on Windows the roots of
  // removable and fixed drives, never network shares. Throws DriveError on
  // failure.
  virtual std::vector<Partition> partitions() = 0;
  // The volume label of a Windows drive root, absent when the query fails.
  virtual std::optional<std::string> volume_label(const std::string& root) = 0;
  // Writes `data` as the whole content of `to` (created with default
  // permissions, or replaced) in chunks. Each chunk is handed to the drive
  // itself, not left in the page cache, before `progress` hears of it.
  // Throws DriveError when the file cannot be created or a chunk cannot be
  // written or synced, except the last chunk's sync: the bootloader may
  // reboot the moment it has the last block, so that failure is returned
  // for the caller to weigh.
  virtual std::optional<std::string> write_file_data(const std::string& to, std::string_view data,
                                                     const WriteProgressFn& progress) = 0;
  // The first `max_bytes` of a small file (the bootloader's INFO_UF2.TXT),
  // absent when it cannot be read.
  virtual std::optional<std::string> read_text_file(const std::string& path,
                                                    std::size_t max_bytes) = 0;
};

DrivePlatform& system_drive_platform();

#ifdef _WIN32
// GetVolumeInformationW on a drive root such as "E:\\"; absent when the query
// fails. Windows only.
std::optional<std::string> _get_volume_label_windows(const std::string& root);
#endif

}  // namespace ovu
