#include "drive/device_events_linux.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ovu {
namespace {

// How long one look at the sockets lasts before a stop request is let out.
constexpr double kSliceS = 0.1;
constexpr const char* kSubsystems[] = {"tty", "block", "usb"};

bool udev_runs() {
  return ::access("/run/udev/control", F_OK) == 0;
}

bool watched(udev_device* device) {
  const char* subsystem = udev_device_get_subsystem(device);
  return subsystem && std::any_of(std::begin(kSubsystems), std::end(kSubsystems),
                                  [&](const char* s) { return std::strcmp(s, subsystem) == 0; });
}

}  // namespace

UdevDeviceEvents::UdevDeviceEvents(Source source, const std::string& mounts) {
  if (source == Source::automatic) {
    source = udev_runs() ? Source::udev : Source::kernel;
  }
  _udev = source == Source::none ? nullptr : udev_new();
  if (_udev) {
    _monitor = udev_monitor_new_from_netlink(_udev, source == Source::udev ? "udev" : "kernel");
  }
  if (_monitor && source == Source::udev) {
    // The kernel's messages carry no filter tags: those are told apart on receipt.
    for (const char* subsystem : kSubsystems) {
      udev_monitor_filter_add_match_subsystem_devtype(_monitor, subsystem, nullptr);
    }
  }
  if (_monitor && udev_monitor_enable_receiving(_monitor) < 0) {
    _monitor = udev_monitor_unref(_monitor);
  }
  // poll() on the mount table reports each mount and unmount as POLLPRI.
  _mounts_fd = ::open(mounts.c_str(), O_RDONLY | O_CLOEXEC);
}

UdevDeviceEvents::~UdevDeviceEvents() {
  if (_mounts_fd >= 0) {
    ::close(_mounts_fd);
  }
  udev_monitor_unref(_monitor);
  udev_unref(_udev);
}

// Takes every event queued; whether one was of a watched subsystem.
bool UdevDeviceEvents::drain() {
  bool any = false;
  while (udev_device* device = udev_monitor_receive_device(_monitor)) {
    any = any || watched(device);
    udev_device_unref(device);
  }
  return any;
}

void UdevDeviceEvents::wait(double limit_s, Clock& clock) {
  if (!_monitor && _mounts_fd < 0) {
    _poll.wait(limit_s, clock);
    return;
  }
  // A negative descriptor is passed over by poll().
  pollfd fds[2] = {{_monitor ? udev_monitor_get_fd(_monitor) : -1, POLLIN, 0},
                   {_mounts_fd, POLLPRI, 0}};
  const double end = clock.now_s() + limit_s;
  for (double left = limit_s; left > 0; left = end - clock.now_s()) {
    const int ms = static_cast<int>(std::ceil(std::min(left, kSliceS) * 1000));
    if (::poll(fds, 2, ms) > 0) {
      const bool mounts_changed = (fds[1].revents & (POLLPRI | POLLERR)) != 0;
      if ((_monitor && drain()) || mounts_changed) {
        return;
      }
    }
    clock.sleep_s(0);  // where a stop request gets out
  }
}

DeviceEvents& system_device_events() {
  static UdevDeviceEvents events;
  return events;
}

}  // namespace ovu
