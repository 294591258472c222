#pragma once

// How the system layers cut a file into writes, each synced to the drive
// before its progress is reported. Shared so that every system reports the
// same steps, and so that tests know when a file takes more than one.

#include <algorithm>
#include <cstddef>

namespace ovu {

inline std::size_t write_chunk_size(std::size_t total) {
  // Big enough that syncing each chunk costs little against the write, small
  // enough that progress moves on a slow bootloader drive. Each sync waits
  // for the drive, so a large file gets at most 16 of them: with 64, a
  // 16 MiB write onto a loop-mounted drive fell behind cp and one sync.
  constexpr std::size_t kMin = 64 * 1024;
  constexpr std::size_t kMaxChunks = 16;
  return std::max(kMin, (total / kMaxChunks + 4095) / 4096 * 4096);
}

}  // namespace ovu
