// parse_version over any device answer (decoded as the program decodes it).
// A token that comes back must match the token pattern and appear in the
// text; appending a version line after the text must not change the first
// match, and must be found when the text had none.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "device/commands.h"
#include "device/text.h"

namespace {

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// Digits, up to three ".digits" groups, then word characters; written out by
// hand rather than with a regular expression.
bool is_version_token(const QString& token) {
  const QList<uint> cps = token.toUcs4();
  qsizetype i = 0;
  const qsizetype n = cps.size();
  const auto digits = [&] {
    const qsizetype start = i;
    while (i < n && is_ascii_digit(cps[i])) {
      ++i;
    }
    return i > start;
  };
  if (!digits()) {
    return false;
  }
  for (int group = 0; group < 3 && i + 1 < n && cps[i] == '.' && is_ascii_digit(cps[i + 1]);
       ++group) {
    ++i;
    digits();
  }
  for (; i < n; ++i) {
    const char32_t c = cps[i];
    if (c != '_' && !QChar::isLetterOrNumber(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = ovu::decode_utf8_dropping_invalid(
      std::string_view(reinterpret_cast<const char*>(data), size));
  const auto token = ovu::parse_version(text);
  if (token) {
    FUZZ_CHECK(!token->isEmpty());
    FUZZ_CHECK(is_version_token(*token));
    FUZZ_CHECK(text.contains(*token));
    // Lines after the first match do not change it.
    FUZZ_CHECK(ovu::parse_version(text + QStringLiteral("\nFirmware version: 9.9.9\n")) == token);
  } else {
    FUZZ_CHECK(ovu::parse_version(text + QStringLiteral("\nFirmware version: 1.2.3\r\n")) ==
               QStringLiteral("1.2.3"));
  }
  return 0;
}
