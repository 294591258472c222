#pragma once

// Readable QString values in test failure messages.

#include <QString>
#include <optional>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace std {
inline void PrintTo(const optional<QString>& text, ostream* os) {
  if (text) {
    ::PrintTo(*text, os);
  } else {
    *os << "(absent)";
  }
}
}  // namespace std
