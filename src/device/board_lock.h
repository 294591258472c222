#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovu {

#ifdef _WIN32
inline constexpr const char* SHARED_LOCK_PARENT = "";  // %ProgramData%
#else
inline constexpr const char* SHARED_LOCK_PARENT = "/run/lock";
#endif

// A held claim on one board, so that two copies of this program never
// update it at once. The lock file holds the holder's PID; the claim ends
// when this object does (or the process, however it ends).
class BoardLock {
 public:
  // `handle`: the open lock file, a file descriptor or a Windows HANDLE.
  BoardLock(std::intptr_t handle, std::string path) : _handle(handle), _path(std::move(path)) {}
  ~BoardLock();
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;
  const std::string& path() const { return _path; }

 private:
  std::intptr_t _handle;
  std::string _path;
};

struct BoardLockAttempt {
  std::unique_ptr<BoardLock> lock;  // held
  // Another running copy holds it, of this user or another.
  bool held_elsewhere = false;
  std::optional<std::int64_t> holder_pid;  // the holder's PID, when it can be seen
  std::string error;                       // none of these: why no lock could be had
};

// `key` names one board (board_lock_keys()); `lock_dir` the folder for the
// lock files (shared_lock_dir()). Two processes racing for one key never
// both win, whichever users they run as. A lock whose holder is gone is
// taken over.
BoardLockAttempt acquire_board_lock(const std::string& key, const std::string& lock_dir);

// The keys one board is locked by: its serial number, and its USB port
// ("1-1.2"); the port's name only when neither is known, as a name is not
// the board (another mount namespace may give another board the same one).
std::vector<std::string> board_lock_keys(const std::string& serial_number,
                                         const std::string& usb_path, const std::string& port);

// The one folder every user's copy locks in: "openvorn-updater" under
// `parent` (/run/lock), made sticky and writable by all, as /run/lock is,
// when missing. Absent, with `error` set, when it cannot be made or what is
// there is not such a folder.
std::optional<std::string> shared_lock_dir(std::string* error = nullptr,
                                           const std::string& parent = SHARED_LOCK_PARENT);

// The lock file's name for `key`: only letters, digits, '.' and '-' stay;
// every other byte (path separators too) becomes "_XX" in hex, so that two
// keys never share a name.
std::string board_lock_file_name(const std::string& key);

// "{port} is being updated by another copy of this program (PID {pid}).";
// without a PID "{port} is being updated by another user's copy of this
// program."
QString board_in_use_text(const QString& port, std::optional<std::int64_t> pid);

}  // namespace ovu
