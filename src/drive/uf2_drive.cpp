#include "drive/uf2_drive.h"

#include <algorithm>
#include <exception>

namespace ovu {

// "RP2350" is the label the RP2350's own bootloader gives its drive.
const std::array<std::string_view, 4> TARGET_LABELS = {"RPI-RP2", "RPI-RP2350", "VORN-RP2",
                                                       "RP2350"};
const std::array<std::string_view, 2> UF2_MARKER_FILES = {"INFO_UF2.TXT", "INDEX.HTM"};

namespace {

constexpr std::string_view BY_LABEL_DIR = "/dev/disk/by-label";
constexpr std::string_view VOLUMES_DIR = "/Volumes";

bool is_windows(DrivePlatform& platform) {
  return platform.system_name() == "Windows";
}

std::string with_separator(std::string path, char separator) {
  if (path.empty() || path.back() != separator) {
    path.push_back(separator);
  }
  return path;
}

// Only the drive letters the system layer lists: it leaves out network
// shares and other drives that cannot be the bootloader's.
std::optional<std::string> find_by_drive_letter(DrivePlatform& platform,
                                                const std::vector<Partition>& drives) {
  for (const Partition& drive : drives) {
    const std::string root = with_separator(drive.mountpoint, '\\');
    std::optional<std::string> label;
    try {
      label = platform.volume_label(root);
    } catch (const std::exception&) {
      // A root that cannot be queried (no media, access denied) has no label.
    }
    if (!label) {
      continue;
    }
    for (std::string_view target : TARGET_LABELS) {
      if (*label == target) {
        return root;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_by_label_link(DrivePlatform& platform) {
  try {
    if (!platform.exists(std::string(BY_LABEL_DIR))) {
      return std::nullopt;
    }
    std::optional<std::vector<Partition>> mounted;  // listed once, on first need
    for (std::string_view label : TARGET_LABELS) {
      const std::string entry = std::string(BY_LABEL_DIR) + "/" + std::string(label);
      if (!platform.exists(entry)) {
        continue;
      }
      const std::string device = platform.real_path(entry);
      if (!mounted) {
        mounted = platform.partitions();
      }
      for (const Partition& partition : *mounted) {
        if (partition.device == device) {
          return partition.mountpoint;
        }
      }
    }
  } catch (const std::exception&) {
    // Whatever went wrong here, the other search places may still find it.
  }
  return std::nullopt;
}

std::optional<std::string> find_under_volumes(DrivePlatform& platform) {
  if (!platform.exists(std::string(VOLUMES_DIR))) {
    return std::nullopt;
  }
  for (std::string_view label : TARGET_LABELS) {
    const std::string folder = std::string(VOLUMES_DIR) + "/" + std::string(label);
    if (platform.exists(folder)) {
      return folder;
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_by_marker_file(DrivePlatform& platform,
                                               const std::vector<Partition>& partitions,
                                               char separator) {
  for (const Partition& partition : partitions) {
    try {
      const std::string root = with_separator(partition.mountpoint, separator);
      for (std::string_view marker : UF2_MARKER_FILES) {
        if (platform.exists(root + std::string(marker))) {
          return root;
        }
      }
    } catch (const std::exception&) {
      // An unreadable volume is not the drive; go on with the next one.
    }
  }
  return std::nullopt;
}

std::string base_name(const std::string& path, bool windows) {
  const std::size_t cut = path.find_last_of(windows ? "/\\" : "/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::optional<std::string> find_uf2_mount(DrivePlatform& platform) {
  // A listing failure is not caught: without a listing there is nothing left
  // to search, and the caller should learn why.
  if (is_windows(platform)) {
    const std::vector<Partition> drives = platform.partitions();
    if (auto root = find_by_drive_letter(platform, drives)) {
      return root;
    }
    return find_by_marker_file(platform, drives, '\\');
  }
  if (auto mountpoint = find_by_label_link(platform)) {
    return with_separator(*mountpoint, '/');
  }
  if (auto folder = find_under_volumes(platform)) {
    return with_separator(*folder, '/');
  }
  return find_by_marker_file(platform, platform.partitions(), '/');
}

std::vector<std::string> find_uf2_mounts(DrivePlatform& platform) {
  std::vector<std::string> found;
  const auto add = [&](const std::string& mount) {
    if (std::find(found.begin(), found.end(), mount) == found.end()) {
      found.push_back(mount);
    }
  };
  if (is_windows(platform)) {
    const std::vector<Partition> drives = platform.partitions();
    for (const Partition& drive : drives) {
      if (auto root = find_by_drive_letter(platform, {drive})) {
        add(*root);
      }
    }
    for (const Partition& drive : drives) {
      if (auto root = find_by_marker_file(platform, {drive}, '\\')) {
        add(*root);
      }
    }
    return found;
  }
  if (auto mountpoint = find_by_label_link(platform)) {
    add(with_separator(*mountpoint, '/'));
  }
  if (auto folder = find_under_volumes(platform)) {
    add(with_separator(*folder, '/'));
  }
  for (const Partition& partition : platform.partitions()) {
    if (auto root = find_by_marker_file(platform, {partition}, '/')) {
      add(*root);
    }
  }
  return found;
}

std::optional<std::string> wait_for_uf2_drive(int timeout_s, const DriveLogFn& log,
                                              DrivePlatform& platform, Clock& clock) {
  const double start = clock.now_s();
  while (clock.now_s() - start < timeout_s) {
    if (auto mountpoint = find_uf2_mount(platform)) {
      if (log) {
        log("UF2 drive found at: " + *mountpoint);
      }
      return mountpoint;
    }
    clock.sleep_s(0.5);
  }
  return std::nullopt;
}

std::string join_mount_path(const std::string& mount, std::string_view name,
                            DrivePlatform& platform) {
  return with_separator(mount, is_windows(platform) ? '\\' : '/') + std::string(name);
}

CopyResult copy_uf2_to_mount(const std::string& mountpoint, const std::string& uf2_path,
                             std::string_view data, const DriveLogFn& log, DrivePlatform& platform,
                             const WriteProgressFn& progress) {
  const bool windows = is_windows(platform);
  const std::string destination =
      join_mount_path(mountpoint, base_name(uf2_path, windows), platform);
  CopyResult result;
  result.last_sync_error = platform.write_file_data(destination, data, progress);
  if (log) {
    log("UF2 copied. Device will reboot in a moment.");
  }
  return result;
}

}  // namespace ovu
