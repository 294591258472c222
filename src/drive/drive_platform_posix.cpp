#include "drive/drive_platform_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "drive/write_chunks.h"

namespace ovu {
namespace {

DriveError system_error(const std::string& what, const std::string& path, int error) {
  return DriveError(what + " " + path + ": " + std::strerror(error));
}

class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (_fd >= 0) {
      ::close(_fd);
    }
  }
  int get() const { return _fd; }
  int release() { return std::exchange(_fd, -1); }

 private:
  int _fd;
};

// The volume is the drive's to say what is on it: a link there is never
// followed (it could name a file anywhere), and a FIFO or device never
// opened as the file (it would block, or be written to).
constexpr int NO_LINK = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool is_regular(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// A new file gets the drive's default permissions; one that is there is
// emptied, once it is known to be a plain file.
int open_for_writing(const std::string& to) {
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | NO_LINK, 0666);
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(to.c_str(), O_WRONLY | NO_LINK);
  }
  if (fd < 0 && errno == ELOOP) {
    throw DriveError("Cannot create " + to + ": a link is there, and links are not followed");
  }
  if (fd < 0) {
    throw system_error("Cannot create", to, errno);
  }
  Fd file(fd);
  if (!is_regular(fd)) {
    throw DriveError("Cannot create " + to + ": something other than a file is there");
  }
  if (::ftruncate(fd, 0) != 0) {
    throw system_error("Cannot create", to, errno);
  }
  return file.release();
}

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

std::optional<std::string> PosixDrivePlatform::write_file_data(const std::string& to,
                                                               std::string_view data,
                                                               const WriteProgressFn& progress) {
  Fd target(open_for_writing(to));
  const std::size_t chunk = write_chunk_size(data.size());
  std::optional<std::string> last_sync_error;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t end = std::min(data.size(), at + chunk);
    while (at < end) {
      const ssize_t put = ::write(target.get(), data.data() + at, end - at);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put < 0) {
        throw system_error("Cannot write", to, errno);
      }
      at += static_cast<std::size_t>(put);
    }
    // A byte counts once the drive has it, not the page cache.
#ifdef __APPLE__
    const int synced = ::fsync(target.get());
#else
    const int synced = ::fdatasync(target.get());
#endif
    if (synced != 0) {
      const DriveError error = system_error("Cannot write", to, errno);
      if (at < data.size()) {
        throw error;
      }
      last_sync_error = error.what();
      break;
    }
    if (progress) {
      progress(at, data.size());
    }
  }
  if (data.empty() && progress) {
    progress(0, 0);
  }
  // Close errors (deferred write-back on some file systems) weigh like the
  // last sync: the data may well have reached the bootloader.
  if (::close(target.release()) != 0 && !last_sync_error) {
    last_sync_error = system_error("Cannot write", to, errno).what();
  }
  return last_sync_error;
}

std::optional<std::string> PosixDrivePlatform::read_text_file(const std::string& path,
                                                              std::size_t max_bytes) {
  Fd file(::open(path.c_str(), O_RDONLY | NO_LINK));
  if (file.get() < 0 || !is_regular(file.get())) {
    return std::nullopt;
  }
  std::string text(max_bytes, '\0');
  std::size_t got = 0;
  while (got < max_bytes) {
    const ssize_t n = ::read(file.get(), text.data() + got, max_bytes - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace ovu
