#pragma once

// Reaching a board's bootloader and holding it while an operation runs
// there: the lock on the board, the touch, the search for its drive or boot
// ROM, the mount. Everything taken is let go of when the hold goes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "device/board_lock.h"
#include "device/serial_port.h"
#include "drive/drive_mounter.h"
#include "drive/drive_platform.h"
#include "drive/usb_topology.h"
#include "update/bootloader_operation.h"
#include "update/bootloader_search.h"
#include "update/update_ending.h"
#include "update/update_target.h"
#include "usb/usb_facility.h"

namespace ovu {

// What an update reaches the outside world through; each front end names
// the real ones, tests name fakes.
struct UpdateServices {
  SerialFacility& serial;
  DrivePlatform& drive;
  Clock& clock;
  // Mounts a bootloader's drive that nothing else mounts; none: never.
  DriveMounter* mounter = nullptr;
  // Where the system describes its USB devices, to follow a board by its
  // USB port (Linux).
  std::string sysfs = SYSFS_ROOT;
  // The boot ROMs' own USB interface, for writing the flash directly; none:
  // only the drive.
  UsbFacility* usb = nullptr;
  // Where the per-board lock files go, so that two copies of the program
  // never update one board at once; empty: no locking.
  std::string lock_dir{};
};

class BootloaderHold {
 public:
  // `clock` is the one the hold waits on (a stop request interrupts it);
  // `context` is what the operations get, and where the hold logs.
  BootloaderHold(const UpdateServices& services, const UpdateTarget& target, Clock& clock,
                 OperationContext& context);

  // The board for this program alone, by port and by serial number, since
  // another copy may have named the same board either way.
  std::optional<UpdateEnding> lock();
  // Why the bootloader cannot be reached as `reach` asks, where that is
  // known before the touch (USB only, with no USB here, or a waiting
  // bootloader whose boot ROM is not on USB); absent: it may be.
  std::optional<UpdateEnding> ruled_out(Reach reach);
  // Notes what is there (boot ROMs too, `with_usb`), then sends a board
  // that runs its firmware to its bootloader. A board already there is left
  // as it is.
  void touch(bool with_usb);
  bool touch_begun() const { return _touch_begun; }
  // Reaches the bootloader as the operation asks, runs the operation there
  // (on the drive instead, if USB cannot be used and it takes the drive),
  // and lets go of the drive.
  OperationResult run(BootloaderOperation& operation);

  const BootloaderSearch& search() const { return _search; }

 private:
  OperationResult run_at(BootloaderOperation& operation, Reach reach);
  std::optional<Chip> chip_of(const FoundBootloader& found);

  UpdateServices _services;
  const UpdateTarget& _target;
  Clock& _clock;
  OperationContext& _context;
  BootloaderSearch _search;
  std::vector<std::unique_ptr<BoardLock>> _locks;
  bool _touch_begun = false;
};

}  // namespace ovu
