#pragma once

// Reading a board's flash through its boot ROM's PICOBOOT interface without
// writing anything: held exclusively and out of XIP for as long as this
// object lives, then released (or the board rebooted into its firmware).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "usb/boot_rom.h"
#include "usb/picoboot.h"
#include "usb/usb_facility.h"

namespace ovu {

class BootRomReader {
 public:
  // Absent, with `error` set, when the boot ROM cannot be used.
  static std::unique_ptr<BootRomReader> open(UsbFacility& usb, const BootRom& rom,
                                             std::string& error);
  ~BootRomReader();
  BootRomReader(const BootRomReader&) = delete;
  BootRomReader& operator=(const BootRomReader&) = delete;

  // In large READs (read_flash); `progress` gets the bytes read so far.
  PicobootResult read(std::uint32_t address, std::span<std::uint8_t> out,
                      const std::function<void(std::size_t)>& progress = {});
  // The chip's flash: RP2350 from GET_INFO, RP2040 (and an RP2350 that does
  // not say) from where the first page shows again; absent when it cannot
  // be read.
  std::optional<std::uint32_t> flash_size();
  // Into the firmware in flash; the board leaves the bus.
  PicobootResult reboot_into_firmware();

 private:
  BootRomReader(std::unique_ptr<UsbDevice> device, PicobootInterface interface, Chip chip);

  std::unique_ptr<UsbDevice> _device;
  PicobootInterface _interface;
  Chip _chip;
  Picoboot _picoboot;
  bool _rebooted = false;
};

}  // namespace ovu
