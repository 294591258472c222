#pragma once

#include <optional>
#include <stdexcept>
#include <string>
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

// What the drive search needs from the system. Paths are UTF-8.
class DrivePlatform {
 public:
  virtual ~DrivePlatform() = default;
  // "Windows", "Linux" or "Darwin".
  virtual std::string system_name() = 0;
  virtual bool exists(const std::string& path) = 0;
  // Resolves symbolic links; throws DriveError on failure.
  virtual std::string real_path(const std::string& path) = 0;
  // Mounted partitions of physical devices; throws DriveError on failure.
  virtual std::vector<Partition> partitions() = 0;
  // The volume label of a Windows drive root, absent when the query fails.
  virtual std::optional<std::string> volume_label(const std::string& root) = 0;
  // Copies the file's data only (no permissions, no timestamps), replacing
  // an existing destination. Throws DriveError on failure.
  virtual void copy_file_data(const std::string& from, const std::string& to) = 0;
};

DrivePlatform& system_drive_platform();

#ifdef _WIN32
// GetVolumeInformationW on a drive root such as "E:\\"; absent when the query
// fails. Windows only.
std::optional<std::string> _get_volume_label_windows(const std::string& root);
#endif

}  // namespace ovu
