#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "drive/drive_platform.h"

namespace ovu {

// UTF-8 log lines.
using DriveLogFn = std::function<void(const std::string&)>;

// Volume labels that mark the bootloader's drive; compared exactly.
extern const std::array<std::string_view, 4> TARGET_LABELS;
// A mounted volume holding one of these in its root counts as the drive.
extern const std::array<std::string_view, 2> UF2_MARKER_FILES;

// The mount path of the drive (ending in the system's separator), or absent.
std::optional<std::string> find_uf2_mount(DrivePlatform& platform);

// Every drive that looks like a bootloader's, in the order the search above
// tries them (each once). A failure to list the partitions reaches the caller.
std::vector<std::string> find_uf2_mounts(DrivePlatform& platform);

std::optional<std::string> wait_for_uf2_drive(int timeout_s, const DriveLogFn& log,
                                              DrivePlatform& platform, Clock& clock);

// `name` in the root of the drive at `mount`, with the system's separator.
std::string join_mount_path(const std::string& mount, std::string_view name,
                            DrivePlatform& platform);

struct CopyResult {
  // The last chunk reached the drive but could not be confirmed: a failure
  // only if the device does not come back.
  std::optional<std::string> last_sync_error;
};

// Writes the file's bytes (read once by the caller) onto the drive under the
// file's own name. Failures throw DriveError.
CopyResult copy_uf2_to_mount(const std::string& mountpoint, const std::string& uf2_path,
                             std::string_view data, const DriveLogFn& log, DrivePlatform& platform,
                             const WriteProgressFn& progress = {});

}  // namespace ovu
