#include <QFileInfo>

#include "update/regular_file.h"

namespace ovu {

// Windows has no FIFOs in the file system; folders and device names
// ("NUL", "COM1") are what QFileInfo calls not a file.
OpenRegular open_regular_file(const QString& path, QFile& file, QString& error) {
  const QFileInfo info(path);
  if (info.exists() && !info.isFile()) {
    return OpenRegular::not_regular;
  }
  file.setFileName(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = file.errorString();
    return OpenRegular::failed;
  }
  return OpenRegular::opened;
}

}  // namespace ovu
