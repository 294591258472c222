#pragma once

#include <string>

#include "drive/device_events.h"

struct udev;
struct udev_monitor;

namespace ovu {

// udev's events on the tty, block and usb subsystems, and the changes of the
// mount table (which no uevent tells). Without a monitor, waits poll.
class UdevDeviceEvents final : public DeviceEvents {
 public:
  // `automatic`: udev's own events where udev runs (its devices are ready
  // then: nodes made, rules applied), else the kernel's. `none`: the mount
  // table only.
  enum class Source { automatic, udev, kernel, none };
  explicit UdevDeviceEvents(Source source = Source::automatic,
                            const std::string& mounts = "/proc/self/mountinfo");
  ~UdevDeviceEvents() override;
  UdevDeviceEvents(const UdevDeviceEvents&) = delete;
  UdevDeviceEvents& operator=(const UdevDeviceEvents&) = delete;

  void wait(double limit_s, Clock& clock) override;
  // Whether uevents are seen; whether the mount table is.
  bool watching() const { return _monitor != nullptr; }
  bool watching_mounts() const { return _mounts_fd >= 0; }

 private:
  bool drain();

  ::udev* _udev = nullptr;
  ::udev_monitor* _monitor = nullptr;
  int _mounts_fd = -1;
  PollingDeviceEvents _poll;
};

}  // namespace ovu
