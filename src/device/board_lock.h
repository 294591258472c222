#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ovu {

// A held claim on one board, so that two copies of this program never
// update it at once. The lock file holds the holder's PID; the claim ends
// when this object does (or the process, however it ends).
class BoardLock {
 public:
  BoardLock(int handle, std::string path) : _handle(handle), _path(std::move(path)) {}
  ~BoardLock();
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;
  const std::string& path() const { return _path; }

 private:
  int _handle;
  std::string _path;
};

struct BoardLockAttempt {
  std::unique_ptr<BoardLock> lock;         // held
  std::optional<std::int64_t> holder_pid;  // another running copy holds it
  std::string error;                       // neither: why no lock could be had
};

// `key` is the port path or the board's serial number; `runtime_dir` the
// folder for the lock files (runtime_dir_for_locks()). Two processes racing
// for one key never both win. A lock whose holder is gone is taken over.
BoardLockAttempt acquire_board_lock(const std::string& key, const std::string& runtime_dir);

// The user's runtime folder: $XDG_RUNTIME_DIR, else a folder of this
// program's own under /tmp made for this user alone (mode 0700); on Windows
// under %LOCALAPPDATA%. Absent, with `error` set, when none can be had
// safely (e.g. the /tmp folder belongs to someone else).
std::optional<std::string> runtime_dir_for_locks(std::string* error = nullptr);

// The lock file's name for `key`: only letters, digits, '.' and '-' stay;
// every other byte (path separators too) becomes "_XX" in hex, so that two
// keys never share a name.
std::string board_lock_file_name(const std::string& key);

// "{port} is being updated by another copy of this program (PID {pid})."
QString board_in_use_text(const QString& port, std::int64_t pid);

}  // namespace ovu
