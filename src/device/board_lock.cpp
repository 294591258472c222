#include "device/board_lock.h"

namespace ovu {

std::string board_lock_file_name(const std::string& key) {
  constexpr char HEX[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '.' || byte == '-') {
      name.push_back(c);
    } else {
      name += {'_', HEX[byte >> 4], HEX[byte & 0xF]};
    }
  }
  return "board-" + name + ".lock";
}

QString board_in_use_text(const QString& port, std::int64_t pid) {
  return QStringLiteral("%1 is being updated by another copy of this program (PID %2).")
      .arg(port)
      .arg(pid);
}

}  // namespace ovu
