// Not yet on Windows: the lock is granted without a file, so two copies are
// not kept apart there. (The COM port itself opens for one program only.)
#include <cstdlib>

#include "device/board_lock.h"

namespace ovu {

BoardLock::~BoardLock() = default;

BoardLockAttempt acquire_board_lock(const std::string& key, const std::string& runtime_dir) {
  BoardLockAttempt attempt;
  attempt.lock = std::make_unique<BoardLock>(-1, runtime_dir + "\\" + board_lock_file_name(key));
  return attempt;
}

std::optional<std::string> runtime_dir_for_locks(std::string* error) {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || local[0] == '\0') {
    if (error) {
      *error = "LOCALAPPDATA is not set";
    }
    return std::nullopt;
  }
  return std::string(local) + "\\Temp";
}

}  // namespace ovu
