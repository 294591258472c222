// Not yet on Windows: the lock is granted without a file, so two copies are
// not kept apart there. (The COM port itself opens for one program only.)
#include <cstdlib>

#include "device/board_lock.h"

namespace ovu {

BoardLock::~BoardLock() = default;

BoardLockAttempt acquire_board_lock(const std::string& key, const std::string& lock_dir) {
  BoardLockAttempt attempt;
  attempt.lock = std::make_unique<BoardLock>(-1, lock_dir + "\\" + board_lock_file_name(key));
  return attempt;
}

// `parent` empty: %ProgramData%, the folder all users share.
std::optional<std::string> shared_lock_dir(std::string* error, const std::string& parent) {
  const char* shared = std::getenv("ProgramData");
  const std::string root = !parent.empty() ? parent : shared != nullptr ? shared : "";
  if (root.empty()) {
    if (error) {
      *error = "ProgramData is not set";
    }
    return std::nullopt;
  }
  return root + "\\openvorn-updater";
}

}  // namespace ovu
