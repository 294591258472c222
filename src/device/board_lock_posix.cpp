// Lock files under flock(2): the kernel ends a claim when its holder's file
// is closed, however the process ends, so a lock whose holder is gone is
// free to take at once; the PID in the file only names the holder. A file
// whose PID is gone (kill(pid, 0) fails with ESRCH) while it is still
// locked was just taken by a new holder not yet done writing its PID.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "device/board_lock.h"

namespace ovu {
namespace {

// A claim that cannot name a live holder is looked at again this often
// before it is reported as held by the PID it names: a few quick looks,
// then a millisecond apart, so a new holder on a busy machine has about
// two seconds to write its PID.
constexpr int ATTEMPTS = 2000;
constexpr int QUICK_ATTEMPTS = 100;
// Fixed width, so a new holder's PID overwrites the old one whole.
constexpr int PID_WIDTH = 20;

std::string system_error(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

std::optional<std::int64_t> read_pid(int fd) {
  char text[PID_WIDTH + 2] = {};
  const ssize_t got = ::pread(fd, text, PID_WIDTH + 1, 0);
  if (got <= 0) {
    return std::nullopt;
  }
  char* end = nullptr;
  const long long pid = std::strtoll(text, &end, 10);
  if (end == text || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

bool process_exists(std::int64_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

BoardLock::~BoardLock() {
  // Unlinked while still held: one who opened the old file and locks it
  // next sees that it is no longer the file at the path, and starts over.
  ::unlink(_path.c_str());
  ::close(_handle);
}

BoardLockAttempt acquire_board_lock(const std::string& key, const std::string& runtime_dir) {
  const std::string path = runtime_dir + "/" + board_lock_file_name(key);
  BoardLockAttempt attempt;
  std::optional<std::int64_t> last_named;
  for (int i = 0; i < ATTEMPTS; ++i) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      attempt.error = system_error("Cannot create the lock file " + path, errno);
      return attempt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      const auto pid = read_pid(fd);
      ::close(fd);
      if (code != EWOULDBLOCK) {
        attempt.error = system_error("Cannot lock " + path, code);
        return attempt;
      }
      if (pid && process_exists(*pid)) {
        attempt.holder_pid = pid;
        return attempt;
      }
      last_named = pid;
      if (i < QUICK_ATTEMPTS) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    struct stat held {};
    struct stat there {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &there) != 0 ||
        held.st_ino != there.st_ino || held.st_dev != there.st_dev) {
      ::close(fd);  // its holder let go and removed it meanwhile
      continue;
    }
    char text[PID_WIDTH + 2];
    std::snprintf(text, sizeof text, "%*lld\n", PID_WIDTH, static_cast<long long>(::getpid()));
    if (::pwrite(fd, text, PID_WIDTH + 1, 0) != PID_WIDTH + 1 || ::ftruncate(fd, PID_WIDTH + 1)) {
      const int code = errno;
      ::close(fd);
      attempt.error = system_error("Cannot write the lock file " + path, code);
      return attempt;
    }
    attempt.lock = std::make_unique<BoardLock>(fd, path);
    return attempt;
  }
  // Held all along by a holder that never named itself alive.
  attempt.holder_pid = last_named.value_or(0);
  return attempt;
}

std::optional<std::string> runtime_dir_for_locks(std::string* error) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg);
  }
  const std::string dir = "/tmp/openvorn-updater-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) {
      *error = system_error("Cannot create " + dir, errno);
    }
    return std::nullopt;
  }
  // Someone else may have made it first, to read or replace our locks.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 0077) != 0) {
    if (error) {
      *error = dir + " is not a folder of this user's alone";
    }
    return std::nullopt;
  }
  return dir;
}

}  // namespace ovu
