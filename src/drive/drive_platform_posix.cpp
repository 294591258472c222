#include "drive_platform_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace ovu {
namespace {

DriveError system_error(const std::string& what, const std::string& path, int error) {
  return DriveError(what + " " + path + ": " + std::strerror(error));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

bool PosixDrivePlatform::exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string PosixDrivePlatform::real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    throw system_error("Cannot resolve", path, errno);
  }
  return resolved.get();
}

std::optional<std::string> PosixDrivePlatform::volume_label(const std::string&) {
  return std::nullopt;
}

void PosixDrivePlatform::copy_file_data(const std::string& from, const std::string& to) {
  // The source is opened first so that a missing source leaves the drive
  // untouched.
  Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) {
    throw system_error("Cannot open", from, errno);
  }
  // A new file gets the drive's default permissions, not the source's.
  Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (target.get() < 0) {
    throw system_error("Cannot create", to, errno);
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw system_error("Cannot read", from, errno);
    }
    if (got == 0) {
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(target.get(), buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put < 0) {
        throw system_error("Cannot write", to, errno);
      }
      done += put;
    }
  }
  // No fsync: the bootloader reboots as soon as it has the last block, so a
  // sync could report a failure for a flash that worked. Close errors
  // (deferred write-back on some file systems) still count.
  if (::close(target.release()) != 0) {
    throw system_error("Cannot write", to, errno);
  }
}

}  // namespace ovu
