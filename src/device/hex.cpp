#include "device/hex.h"

namespace ovu {

QString hex4(std::optional<std::uint16_t> value) {
  return QStringLiteral("%1").arg(value.value_or(0), 4, 16, QLatin1Char('0')).toUpper();
}

}  // namespace ovu
