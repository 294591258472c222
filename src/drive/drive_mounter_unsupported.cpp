// Windows and macOS mount a USB drive on their own as soon as it appears.
#include "drive/drive_mounter.h"

namespace ovu {
namespace {

class UnsupportedDriveMounter final : public DriveMounter {
 public:
  MountResult mount(const MountRequest& request) override {
    MountResult result;
    result.device = request.device;
    result.failure = "Mounting drives is not supported on this system";
    return result;
  }
  std::optional<std::string> unmount(const MountResult&) override { return std::nullopt; }
};

}  // namespace

DriveMounter& system_drive_mounter() {
  static UnsupportedDriveMounter mounter;
  return mounter;
}

}  // namespace ovu
