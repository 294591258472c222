#pragma once

// The Linux layer's reading of the kernel's tables, apart from the class so
// that its failures can be tested on files that do not exist.

#include <string>
#include <vector>

#include "drive/drive_platform.h"

namespace ovu::linux_mounts {

// The mounted partitions whose file system needs a block device, from the
// mount table at `mountinfo` (or, when that cannot be read, the older table
// at `mounts`) and the file-system list at `filesystems`. Throws DriveError
// naming the file and the system's reason.
std::vector<Partition> read_physical_partitions(const std::string& mountinfo,
                                                const std::string& mounts,
                                                const std::string& filesystems);

}  // namespace ovu::linux_mounts
