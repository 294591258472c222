#include "drive/drive_mounter.h"

#include <algorithm>
#include <cstdlib>

namespace ovu {

std::vector<std::string> allowed_mount_types() {
  const char* listed = std::getenv("OPENVORN_UPDATER_MOUNT_TYPES");
  std::vector<std::string> types;
  std::string text = listed != nullptr ? listed : "";
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    std::string type = text.substr(at, comma - at);
    if (!type.empty()) {
      types.push_back(std::move(type));
    }
    at = comma + 1;
  }
  if (types.empty()) {
    types.push_back("vfat");
  }
  return types;
}

}  // namespace ovu
