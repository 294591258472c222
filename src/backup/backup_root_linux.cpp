#include <cstdlib>

#include "backup/backup_store.h"

namespace ovu {

// The XDG base directory rule: $XDG_DATA_HOME when it is an absolute path,
// else ~/.local/share.
std::filesystem::path default_backup_root() {
  std::filesystem::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return base / "openvorn-updater" / "backups";
}

}  // namespace ovu
