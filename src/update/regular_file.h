#pragma once

#include <QFile>
#include <QString>

namespace ovu {

// Opens `path` for reading only if it is a regular file. Anything else is
// never opened: a FIFO would block the open until a writer comes, and a
// device node may act on being opened.
enum class OpenRegular { opened, not_regular, failed };
OpenRegular open_regular_file(const QString& path, QFile& file, QString& error);

}  // namespace ovu
