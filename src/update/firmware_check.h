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

// "{file} has blocks the bootloader would ignore: {reason}."
QString ignored_blocks_text(const QString& name, const std::string& reason);

// Only a regular file is opened; a FIFO, a device node or a folder is
// refused unopened.
FirmwareCheck check_firmware_file(const QString& path);

// The path holds U+FFFD and nothing is found under it: its bytes were not
// valid UTF-8 and were replaced on the way into a QString, so it cannot be
// opened through it.
bool name_lost_in_decoding(const QString& path);

// The refusal for a name that is not valid UTF-8 (the command line knows it
// from the raw argument).
FirmwareCheck firmware_name_not_utf8(const QString& path);

}  // namespace ovu
