#pragma once

#include <QString>

namespace ovu {

// A message for the user that a front end shows as it shows such things: a
// modal box in the window, a line on the terminal.
struct Notice {
  enum class Kind { warning, critical, information };
  Kind kind = Kind::information;
  QString title;
  QString text;

  bool operator==(const Notice&) const = default;
};

}  // namespace ovu
