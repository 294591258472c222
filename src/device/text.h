#pragma once

#include <QString>
#include <string_view>

namespace ovu {

// Text helpers that work on characters (code points), not UTF-16 units.

// Decodes UTF-8, dropping invalid sequences rather than replacing them.
QString decode_utf8_dropping_invalid(std::string_view bytes);

// The last `n` characters of `text` (all of it when shorter).
QString last_chars(const QString& text, qsizetype n);

}  // namespace ovu
