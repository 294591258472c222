#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "update/notice.h"

namespace ovu {

// Larger than any RP2040 or RP2350 image can be; refused before it is read.
constexpr std::int64_t MAX_FIRMWARE_BYTES = 64LL * 1024 * 1024;

// A chosen file, read once: the bytes checked here are the bytes copied.
struct FirmwareCheck {
  enum class Verdict {
    usable,   // go on
    refused,  // `notice` says why; nothing more happens
    ask,      // `notice` is a question (No by default); go on only on Yes
  };
  Verdict verdict = Verdict::refused;
  Notice notice;
  std::string bytes;
};

FirmwareCheck check_firmware_file(const QString& path);

}  // namespace ovu
