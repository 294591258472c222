#pragma once

#include <string_view>

namespace ovu {

// Without leading and trailing ASCII white space (CR of CR LF lines too).
inline std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace ovu
