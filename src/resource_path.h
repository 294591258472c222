#pragma once

#include <QString>

namespace ovu {

// The full path of a resource shipped with the program. `rel` uses forward
// slashes, e.g. "assets/favicon.ico".
QString resource_path(const QString& rel);

}  // namespace ovu
