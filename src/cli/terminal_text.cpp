#include "cli/terminal_text.h"

namespace ovu {
namespace {

bool is_control(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

QString terminal_safe(const QString& text) {
  QString safe = text;
  for (QChar& c : safe) {
    if (is_control(c.unicode()) && c != QLatin1Char('\t') && c != QLatin1Char('\n')) {
      c = QChar(0xFFFD);
    }
  }
  return safe;
}

QString json_escape_controls(const QString& json) {
  QString out;
  out.reserve(json.size());
  for (const QChar c : json) {
    if (c.unicode() >= 0x7F && c.unicode() <= 0x9F) {
      out += QStringLiteral("\\u%1").arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace ovu
