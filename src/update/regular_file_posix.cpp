#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "update/regular_file.h"

namespace ovu {

OpenRegular open_regular_file(const QString& path, QFile& file, QString& error) {
  const auto failed = [&](int code) {
    error = QString::fromLocal8Bit(std::strerror(code));
    return OpenRegular::failed;
  };
  const QByteArray name = QFile::encodeName(path);
  struct stat info {};
  if (::stat(name.constData(), &info) != 0) {
    return failed(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return OpenRegular::not_regular;
  }
  // The path may have been replaced since: O_NONBLOCK keeps a FIFO put there
  // from blocking the open, and fstat says what was really opened.
  const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return failed(errno);
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int code = errno;
    ::close(fd);
    return S_ISREG(info.st_mode) ? failed(code) : OpenRegular::not_regular;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    error = file.errorString();
    ::close(fd);
    return OpenRegular::failed;
  }
  return OpenRegular::opened;
}

}  // namespace ovu
