// Windows and macOS: no event source is used here, so waits poll.
#include "drive/device_events.h"

namespace ovu {

DeviceEvents& system_device_events() {
  static PollingDeviceEvents events;
  return events;
}

}  // namespace ovu
