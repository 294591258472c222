#include "drive/device_events.h"

#include <algorithm>

namespace ovu {

void PollingDeviceEvents::wait(double limit_s, Clock& clock) {
  clock.sleep_s(std::clamp(limit_s, 0.0, POLL_S));
}

}  // namespace ovu
