// The UTF-8 decoding of a device's answer, over any bytes. It must yield
// well-formed UTF-16, keep exactly the valid sequences (its re-encoding is a
// subsequence of the input, and the whole input when that was valid), and be
// idempotent on its own re-encoding.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "device/text.h"

namespace {

bool well_formed_utf16(const QString& s) {
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    if (c.isHighSurrogate()) {
      if (i + 1 >= s.size() || !s[i + 1].isLowSurrogate()) {
        return false;
      }
      ++i;
    } else if (c.isLowSurrogate()) {
      return false;
    }
  }
  return true;
}

// Well-formed UTF-8 after Unicode's table 3-7, decoded by hand.
bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned b = at(i);
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      lo = b == 0xE0 ? 0xA0 : 0x80;
      hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      lo = b == 0xF0 ? 0x90 : 0x80;
      hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (i + len > bytes.size() || at(i + 1) < lo || at(i + 1) > hi) {
      return false;
    }
    for (std::size_t k = 2; k < len; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += len;
  }
  return true;
}

bool is_subsequence(const QByteArray& part, std::string_view whole) {
  std::size_t j = 0;
  for (qsizetype i = 0; i < part.size(); ++i) {
    while (j < whole.size() && whole[j] != part[i]) {
      ++j;
    }
    if (j == whole.size()) {
      return false;
    }
    ++j;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const QString text = ovu::decode_utf8_dropping_invalid(bytes);
  FUZZ_CHECK(well_formed_utf16(text));
  const QByteArray again = text.toUtf8();
  FUZZ_CHECK(valid_utf8(std::string_view(again.constData(), std::size_t(again.size()))));
  FUZZ_CHECK(is_subsequence(again, bytes));
  if (valid_utf8(bytes)) {
    FUZZ_CHECK(again == QByteArray(bytes.data(), qsizetype(bytes.size())));
  }
  FUZZ_CHECK(ovu::decode_utf8_dropping_invalid(
                 std::string_view(again.constData(), std::size_t(again.size()))) == text);
  return 0;
}
