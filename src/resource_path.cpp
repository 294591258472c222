#include "resource_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace ovu {

QString resource_path(const QString& rel) {
  // The assets are compiled into the program (":/assets/..."), so it finds
  // them wherever it is started from. A file of the same name beside the
  // program takes precedence, so a packager can swap the icon.
  const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(rel);
  if (QFileInfo::exists(beside)) {
    return beside;
  }
  return QStringLiteral(":/") + rel;
}

}  // namespace ovu
