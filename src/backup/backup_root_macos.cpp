#include <cstdlib>

#include "backup/backup_store.h"

namespace ovu {

std::filesystem::path default_backup_root() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    return {};
  }
  return std::filesystem::path(home) / "Library" / "Application Support" / "openvorn-updater" /
         "backups";
}

}  // namespace ovu
