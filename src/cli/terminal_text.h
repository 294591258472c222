#pragma once

#include <QString>

namespace ovu {

// `text` with every control character but tab and line feed (the rest of
// C0, DEL, and C1 U+0080 to U+009F) replaced by U+FFFD. Device strings, log
// lines and file names reach the terminal only so: an escape sequence in a
// USB product string would otherwise retitle or clear it.
QString terminal_safe(const QString& text);

// JSON text with DEL and C1 characters written as \u escapes, which the JSON
// writer leaves raw; the control characters below them it escapes already.
// Only valid on JSON text, where such characters occur only inside strings.
QString json_escape_controls(const QString& json);

}  // namespace ovu
