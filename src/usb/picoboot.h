#pragma once

// The RP2040/RP2350 boot ROM's PICOBOOT protocol over the USB seam: a 32-byte
// command on the bulk OUT endpoint, the data phase, then a zero-length
// acknowledgement the other way. A refused command stalls the endpoints; the
// reason is then read with GET_COMMAND_STATUS.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usb/usb_facility.h"

namespace ovu {

constexpr std::uint32_t PICOBOOT_MAGIC = 0x431FD10B;
constexpr std::uint32_t FLASH_START = 0x10000000;
constexpr std::uint32_t FLASH_SECTOR = 4096;
constexpr std::uint32_t FLASH_BLOCK = 65536;
constexpr std::uint32_t FLASH_PAGE = 256;

// Worst cases of the flash chips on the boards: the Winbond W25Q16JV (Pico)
// and W25Q32JV (4 MiB, Pico 2) give sector erase up to 400 ms, 64 KiB block
// erase up to 2 s and page program up to 3 ms. Time-outs allow twice that.
constexpr unsigned FLASH_SECTOR_ERASE_MAX_MS = 400;
constexpr unsigned FLASH_BLOCK_ERASE_MAX_MS = 2000;
constexpr unsigned FLASH_PAGE_PROGRAM_MAX_MS = 3;
constexpr unsigned FLASH_TIME_MARGIN = 2;

// The longest FLASH_ERASE of that range and WRITE of that many bytes can take.
unsigned flash_erase_ms(std::uint32_t address, std::uint32_t size);
unsigned flash_program_ms(std::size_t bytes);

enum class PicobootCommand : std::uint8_t {
  exclusive_access = 0x01,
  reboot = 0x02,
  flash_erase = 0x03,
  read = 0x84,
  write = 0x05,
  exit_xip = 0x06,
  enter_cmd_xip = 0x07,
  reboot2 = 0x0A,
  get_info = 0x8B,
};

// Control requests on the interface (vendor, recipient interface).
constexpr std::uint8_t PICOBOOT_INTERFACE_RESET = 0x41;
constexpr std::uint8_t PICOBOOT_GET_COMMAND_STATUS = 0x42;

// "FLASH_ERASE", "READ", ...
std::string picoboot_command_name(std::uint8_t id);
// "invalid address", ...; an unknown code by number.
std::string picoboot_status_text(std::uint32_t status);

// The PICOBOOT interface: class 0xFF, subclass 0, protocol 0, one bulk
// endpoint each way. Absent when the device has none.
struct PicobootInterface {
  std::uint8_t number = 0;
  std::uint8_t out = 0;
  std::uint8_t in = 0;
};
std::optional<PicobootInterface> find_picoboot_interface(
    const std::vector<UsbInterface>& interfaces);

struct PicobootStatus {
  std::uint32_t token = 0;
  std::uint32_t code = 0;
  std::uint8_t command = 0;
  bool in_progress = false;
};

struct PicobootResult {
  UsbError error = UsbError::none;
  std::optional<std::uint32_t> status;  // the boot ROM's code, when it refused the command
  std::string text;                     // empty when it worked

  bool ok() const { return error == UsbError::none; }
};

class Picoboot {
 public:
  // `timeout_ms` bounds every transfer; erases get more, by their size.
  Picoboot(UsbDevice& device, PicobootInterface interface, unsigned timeout_ms = 3000);

  PicobootResult exclusive_access(std::uint8_t mode);  // 0 none, 1 exclusive, 2 + eject
  PicobootResult exit_xip();
  PicobootResult enter_cmd_xip();
  PicobootResult flash_erase(std::uint32_t address, std::uint32_t size);
  PicobootResult write(std::uint32_t address, std::span<const std::uint8_t> data);
  PicobootResult read(std::uint32_t address, std::span<std::uint8_t> data);
  PicobootResult reboot(std::uint32_t pc, std::uint32_t sp, std::uint32_t delay_ms);
  // RP2350 only.
  PicobootResult reboot2(std::uint32_t flags, std::uint32_t delay_ms, std::uint32_t param0,
                         std::uint32_t param1);
  PicobootResult get_info(std::uint8_t type, std::uint32_t param0, std::span<std::uint8_t> out);

  // Clears halts and exclusivity on the device.
  UsbTransfer interface_reset();
  std::optional<PicobootStatus> command_status();

 private:
  PicobootResult run(PicobootCommand id, std::span<const std::uint8_t> args,
                     std::uint32_t transfer_length, std::span<const std::uint8_t> out_data,
                     std::span<std::uint8_t> in_data, unsigned timeout_ms);
  PicobootResult failed(std::uint8_t id, UsbError error);

  UsbDevice& _device;
  PicobootInterface _interface;
  unsigned _timeout_ms;
  std::uint32_t _token = 1;
};

}  // namespace ovu
