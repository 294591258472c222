#pragma once

#include "update/flash_writer.h"
#include "usb/boot_rom.h"
#include "usb/usb_facility.h"

namespace ovu {

// The firmware written straight into flash through the boot ROM's USB
// interface, read back and compared before the board is rebooted into it.
class UsbFlashWriter final : public FlashWriter {
 public:
  UsbFlashWriter(UsbFacility& usb, BootRom rom) : _usb(usb), _rom(std::move(rom)) {}
  // Fails with `unavailable` (nothing written) where USB cannot be used.
  FlashResult write(const FlashInput& input, const FlashLogFn& log,
                    const FlashProgressFn& progress) override;

 private:
  UsbFacility& _usb;
  BootRom _rom;
};

}  // namespace ovu
