#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ovu {

// Text helpers that work on characters (code points), not UTF-16 units.

// Decodes UTF-8, dropping invalid sequences rather than replacing them.
QString decode_utf8_dropping_invalid(std::string_view bytes);

// The last `n` characters of `text` (all of it when shorter).
QString last_chars(const QString& text, qsizetype n);

// A USB ID as four upper-case hex digits; absent shows as 0000.
QString hex4(std::optional<std::uint16_t> value);

}  // namespace ovu
