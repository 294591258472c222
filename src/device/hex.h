#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace ovu {

// A USB vendor or product ID as four upper-case hex digits ("2E8A"); an
// unknown one as "0000".
QString hex4(std::optional<std::uint16_t> value);

}  // namespace ovu
