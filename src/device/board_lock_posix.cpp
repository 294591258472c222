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
#include <vector>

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
  ::close(static_cast<int>(_handle));
}

namespace {

// Never a link (another user could point it anywhere) and never a FIFO (it
// would block): only a plain file is a lock file.
constexpr int NO_LINK = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The lock file at `path`, made if missing, readable by every user so that
// each can lock it and see who holds it. Another user's file opens for
// reading only, and never with O_CREAT, which the kernel refuses for others'
// files in a sticky folder (fs.protected_regular). -1 with errno on failure;
// `writable` says whether the PID can be written.
int open_lock_file(const std::string& path, bool& writable) {
  for (;;) {
    writable = true;
    int fd = ::open(path.c_str(), O_RDWR | NO_LINK);
    if (fd < 0 && errno == EACCES) {
      writable = false;
      fd = ::open(path.c_str(), O_RDONLY | NO_LINK);
    }
    if (fd >= 0 || errno != ENOENT) {
      return fd;
    }
    writable = true;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | NO_LINK, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);  // whatever the umask: every user reads it
      return fd;
    }
    if (errno != EEXIST) {
      return -1;
    }
    // Made by another meanwhile: open that one.
  }
}

bool is_regular(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

bool still_at(int fd, const std::string& path) {
  struct stat held {};
  struct stat there {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         held.st_ino == there.st_ino && held.st_dev == there.st_dev;
}

}  // namespace

BoardLockAttempt acquire_board_lock(const std::string& key, const std::string& lock_dir) {
  const std::string path = lock_dir + "/" + board_lock_file_name(key);
  BoardLockAttempt attempt;
  for (int i = 0; i < ATTEMPTS; ++i) {
    bool writable = true;
    const int fd = open_lock_file(path, writable);
    if (fd < 0 && errno == EACCES) {
      // Another user's, and closed to us: only a copy of this program makes
      // files there, so it is theirs.
      attempt.held_elsewhere = true;
      return attempt;
    }
    if (fd < 0) {
      attempt.error = system_error("Cannot create the lock file " + path, errno);
      return attempt;
    }
    if (!is_regular(fd)) {
      ::close(fd);
      attempt.error = "Cannot use the lock file " + path + ": it is not a plain file";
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
        attempt.held_elsewhere = true;
        attempt.holder_pid = pid;
        return attempt;
      }
      if (i < QUICK_ATTEMPTS) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    if (!still_at(fd, path)) {
      ::close(fd);  // its holder let go and removed it meanwhile
      continue;
    }
    if (writable) {
      char text[PID_WIDTH + 2];
      std::snprintf(text, sizeof text, "%*lld\n", PID_WIDTH, static_cast<long long>(::getpid()));
      if (::pwrite(fd, text, PID_WIDTH + 1, 0) != PID_WIDTH + 1 || ::ftruncate(fd, PID_WIDTH + 1)) {
        const int code = errno;
        ::close(fd);
        attempt.error = system_error("Cannot write the lock file " + path, code);
        return attempt;
      }
    }
    // Else another user's file, left by a holder that is gone: held all the
    // same, but the PID it names stays the old one, so others see a holder
    // they cannot name.
    attempt.lock = std::make_unique<BoardLock>(fd, path);
    return attempt;
  }
  // Held all along by a holder that never named itself alive.
  attempt.held_elsewhere = true;
  return attempt;
}

std::optional<std::string> shared_lock_dir(std::string* error, const std::string& parent) {
  const std::string dir = parent + "/openvorn-updater";
  const auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) {
      *error = why;
    }
    return std::nullopt;
  };
  if (::mkdir(dir.c_str(), 01777) == 0) {
    // As /run/lock itself: every user makes files, none removes another's.
    if (::chmod(dir.c_str(), 01777) != 0) {
      return fail(system_error("Cannot open " + dir + " to every user", errno));
    }
  } else if (errno != EEXIST) {
    return fail(system_error("Cannot create " + dir, errno));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    return fail(system_error("Cannot look at " + dir, errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail(dir + " is not a folder");
  }
  if ((info.st_mode & 01777) != 01777) {
    // Made otherwise (by hand, or an older copy): opened up if it is ours.
    if ((info.st_uid != ::geteuid() && ::geteuid() != 0) || ::chmod(dir.c_str(), 01777) != 0) {
      return fail(dir + " is not a folder every user can lock in");
    }
  }
  return dir;
}

}  // namespace ovu
