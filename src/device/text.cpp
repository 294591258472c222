#include "device/text.h"

#include <QList>
#include <cstdint>

namespace ovu {

namespace {

// Not QString::fromUcs4, which takes a leading U+FEFF for a byte-order mark
// and drops it.
void append_code_point(QString& out, char32_t cp) {
  if (QChar::requiresSurrogates(cp)) {
    out.append(QChar(QChar::highSurrogate(cp)));
    out.append(QChar(QChar::lowSurrogate(cp)));
  } else {
    out.append(QChar(static_cast<char16_t>(cp)));
  }
}

}  // namespace

QString decode_utf8_dropping_invalid(std::string_view bytes) {
  QString out;
  out.reserve(static_cast<qsizetype>(bytes.size()));
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const auto is_cont = [&](std::size_t i) { return i < bytes.size() && (byte(i) & 0xC0) == 0x80; };

  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
      out.append(QChar(b0));
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    // Bounds of the second byte exclude overlong forms, surrogates and
    // values above U+10FFFF (the well-formed table of Unicode ch. 3).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
      if (b0 == 0xE0)
        lo = 0xA0;
      if (b0 == 0xED)
        hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
      if (b0 == 0xF0)
        lo = 0x90;
      if (b0 == 0xF4)
        hi = 0x8F;
    } else {
      ++i;  // not a lead byte: drop it
      continue;
    }
    // Drop the longest valid-looking prefix of a broken sequence, then go on
    // with the byte that broke it.
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      if (!is_cont(j) || (k == 1 && (byte(j) < lo || byte(j) > hi))) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (byte(j) & 0x3F);
    }
    if (ok) {
      append_code_point(out, cp);
    }
    i = j;
  }
  return out;
}

QString last_chars(const QString& text, qsizetype n) {
  // Walk back n code points, a surrogate pair counting as one.
  qsizetype start = text.size();
  for (qsizetype taken = 0; taken < n && start > 0; ++taken) {
    --start;
    if (start > 0 && text[start].isLowSurrogate() && text[start - 1].isHighSurrogate()) {
      --start;
    }
  }
  return text.mid(start);
}

QString hex4(std::optional<std::uint16_t> value) {
  return QStringLiteral("%1").arg(value.value_or(0), 4, 16, QLatin1Char('0')).toUpper();
}

}  // namespace ovu
