#include <cstdlib>

#include "backup/backup_store.h"

namespace ovu {

// The local (not roaming) application-data folder: backups are megabytes
// and belong to the machine the board was plugged into.
std::filesystem::path default_backup_root() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (!local || !local[0]) {
    return {};
  }
  return std::filesystem::path(local) / L"openvorn-updater" / L"backups";
}

}  // namespace ovu
