#include "usb/picoboot.h"

#include <algorithm>
#include <array>

namespace ovu {
namespace {

constexpr std::uint8_t kVendorInterfaceOut = 0x41;  // vendor | interface | host to device
constexpr std::uint8_t kVendorInterfaceIn = 0xC1;

void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint32_t get32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

template <std::size_t N>
std::array<std::uint8_t, N * 4> words(const std::array<std::uint32_t, N>& values) {
  std::array<std::uint8_t, N * 4> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    put32(bytes.data() + 4 * i, values[i]);
  }
  return bytes;
}

}  // namespace

std::string picoboot_command_name(std::uint8_t id) {
  switch (static_cast<PicobootCommand>(id)) {
    case PicobootCommand::exclusive_access:
      return "EXCLUSIVE_ACCESS";
    case PicobootCommand::reboot:
      return "REBOOT";
    case PicobootCommand::flash_erase:
      return "FLASH_ERASE";
    case PicobootCommand::read:
      return "READ";
    case PicobootCommand::write:
      return "WRITE";
    case PicobootCommand::exit_xip:
      return "EXIT_XIP";
    case PicobootCommand::enter_cmd_xip:
      return "ENTER_CMD_XIP";
    case PicobootCommand::reboot2:
      return "REBOOT2";
    case PicobootCommand::get_info:
      return "GET_INFO";
  }
  return "command " + std::to_string(id);
}

std::string picoboot_status_text(std::uint32_t status) {
  // The codes GET_COMMAND_STATUS gives (RP2350 §5.6.5.2; 0-8 are also the
  // RP2040's), in the order of the SDK's boot/picoboot.h.
  static const char* const texts[] = {"ok",
                                      "unknown command",
                                      "invalid command length",
                                      "invalid transfer length",
                                      "invalid address",
                                      "bad alignment",
                                      "interleaved write",
                                      "rebooting",
                                      "unknown error",
                                      "invalid state",
                                      "not permitted",
                                      "invalid argument",
                                      "buffer too small",
                                      "precondition not met",
                                      "modified data",
                                      "invalid data",
                                      "not found",
                                      "unsupported modification"};
  if (status < std::size(texts)) {
    return texts[status];
  }
  return "status " + std::to_string(status);
}

std::optional<PicobootInterface> find_picoboot_interface(
    const std::vector<UsbInterface>& interfaces) {
  for (const UsbInterface& interface : interfaces) {
    if (interface.interface_class != 0xFF || interface.subclass != 0 || interface.protocol != 0) {
      continue;
    }
    std::optional<std::uint8_t> out, in;
    for (const UsbEndpoint& endpoint : interface.endpoints) {
      if (endpoint.is_bulk()) {
        (endpoint.is_in() ? in : out) = endpoint.address;
      }
    }
    if (out && in) {
      return PicobootInterface{interface.number, *out, *in};
    }
  }
  return std::nullopt;
}

Picoboot::Picoboot(UsbDevice& device, PicobootInterface interface, unsigned timeout_ms)
    : _device(device), _interface(interface), _timeout_ms(timeout_ms) {}

PicobootResult Picoboot::exclusive_access(std::uint8_t mode) {
  const std::array<std::uint8_t, 1> args{mode};
  return run(PicobootCommand::exclusive_access, args, 0, {}, {}, _timeout_ms);
}

PicobootResult Picoboot::exit_xip() {
  return run(PicobootCommand::exit_xip, {}, 0, {}, {}, _timeout_ms);
}

PicobootResult Picoboot::enter_cmd_xip() {
  return run(PicobootCommand::enter_cmd_xip, {}, 0, {}, {}, _timeout_ms);
}

unsigned flash_erase_ms(std::uint32_t address, std::uint32_t size) {
  // The boot ROM erases aligned 64 KiB blocks whole and the rest by sector.
  std::uint64_t ms = 0;
  for (std::uint64_t at = address, end = std::uint64_t{address} + size; at < end;) {
    if (at % FLASH_BLOCK == 0 && end - at >= FLASH_BLOCK) {
      ms += FLASH_BLOCK_ERASE_MAX_MS;
      at += FLASH_BLOCK;
    } else {
      ms += FLASH_SECTOR_ERASE_MAX_MS;
      at += FLASH_SECTOR;
    }
  }
  return static_cast<unsigned>(std::min<std::uint64_t>(ms * FLASH_TIME_MARGIN, 1u << 30));
}

unsigned flash_program_ms(std::size_t bytes) {
  const std::size_t pages = (bytes + FLASH_PAGE - 1) / FLASH_PAGE;
  return static_cast<unsigned>(pages * FLASH_PAGE_PROGRAM_MAX_MS * FLASH_TIME_MARGIN);
}

PicobootResult Picoboot::flash_erase(std::uint32_t address, std::uint32_t size) {
  // The acknowledgement comes only when all of it is erased.
  const unsigned wait = _timeout_ms + flash_erase_ms(address, size);
  return run(PicobootCommand::flash_erase, words<2>({address, size}), 0, {}, {}, wait);
}

PicobootResult Picoboot::write(std::uint32_t address, std::span<const std::uint8_t> data) {
  const auto size = static_cast<std::uint32_t>(data.size());
  // Flash pages are programmed as they arrive; RAM takes no time.
  const unsigned wait = _timeout_ms + flash_program_ms(data.size());
  return run(PicobootCommand::write, words<2>({address, size}), size, data, {}, wait);
}

PicobootResult Picoboot::read(std::uint32_t address, std::span<std::uint8_t> data) {
  const auto size = static_cast<std::uint32_t>(data.size());
  return run(PicobootCommand::read, words<2>({address, size}), size, {}, data, _timeout_ms);
}

PicobootResult Picoboot::reboot(std::uint32_t pc, std::uint32_t sp, std::uint32_t delay_ms) {
  return run(PicobootCommand::reboot, words<3>({pc, sp, delay_ms}), 0, {}, {}, _timeout_ms);
}

PicobootResult Picoboot::reboot2(std::uint32_t flags, std::uint32_t delay_ms, std::uint32_t param0,
                                 std::uint32_t param1) {
  return run(PicobootCommand::reboot2, words<4>({flags, delay_ms, param0, param1}), 0, {}, {},
             _timeout_ms);
}

PicobootResult Picoboot::get_info(std::uint8_t type, std::uint32_t param0,
                                  std::span<std::uint8_t> out) {
  // bType, bParam, wParam, then dParams[3].
  std::array<std::uint8_t, 16> args{};
  args[0] = type;
  put32(args.data() + 4, param0);
  return run(PicobootCommand::get_info, args, static_cast<std::uint32_t>(out.size()), {}, out,
             _timeout_ms);
}

UsbTransfer Picoboot::interface_reset() {
  const UsbTransfer done = _device.control(kVendorInterfaceOut, PICOBOOT_INTERFACE_RESET, 0,
                                           _interface.number, {}, _timeout_ms);
  // The device's halts are gone now; the host's side of each endpoint too.
  _device.clear_halt(_interface.out);
  _device.clear_halt(_interface.in);
  return done;
}

std::optional<PicobootStatus> Picoboot::command_status() {
  std::array<std::uint8_t, 16> reply{};
  const UsbTransfer done = _device.control(kVendorInterfaceIn, PICOBOOT_GET_COMMAND_STATUS, 0,
                                           _interface.number, reply, _timeout_ms);
  if (!done.ok() || done.length < 10) {
    return std::nullopt;
  }
  return PicobootStatus{get32(reply.data()), get32(reply.data() + 4), reply[8], reply[9] != 0};
}

PicobootResult Picoboot::failed(std::uint8_t id, UsbError error) {
  PicobootResult result;
  result.error = error;
  if (error == UsbError::stall) {
    if (const auto status = command_status(); status && status->code != 0) {
      result.status = status->code;
      result.text = "the boot ROM refused " + picoboot_command_name(id) + ": " +
                    picoboot_status_text(status->code);
    } else {
      result.text = "the boot ROM refused " + picoboot_command_name(id);
    }
    // The next command needs the endpoints running again.
    interface_reset();
    return result;
  }
  result.text = usb_error_text(error);
  return result;
}

PicobootResult Picoboot::run(PicobootCommand id, std::span<const std::uint8_t> args,
                             std::uint32_t transfer_length, std::span<const std::uint8_t> out_data,
                             std::span<std::uint8_t> in_data, unsigned timeout_ms) {
  const auto id_byte = static_cast<std::uint8_t>(id);
  std::array<std::uint8_t, 32> command{};
  put32(command.data(), PICOBOOT_MAGIC);
  put32(command.data() + 4, _token++);
  command[8] = id_byte;
  command[9] = static_cast<std::uint8_t>(args.size());
  put32(command.data() + 12, transfer_length);
  std::copy(args.begin(), args.end(), command.begin() + 16);

  UsbTransfer sent = _device.bulk_out(_interface.out, command, _timeout_ms);
  if (sent.ok() && sent.length != command.size()) {
    sent.error = UsbError::other;
  }
  if (!sent.ok()) {
    return failed(id_byte, sent.error);
  }
  const bool data_in = (id_byte & 0x80) != 0;
  if (transfer_length > 0) {
    const UsbTransfer data = data_in ? _device.bulk_in(_interface.in, in_data, timeout_ms)
                                     : _device.bulk_out(_interface.out, out_data, timeout_ms);
    if (!data.ok()) {
      return failed(id_byte, data.error);
    }
    if (data.length != transfer_length) {
      return {UsbError::other, std::nullopt,
              "the boot ROM sent a short " + picoboot_command_name(id_byte) + " reply"};
    }
  }
  // The acknowledgement: a zero-length packet against the data's direction
  // (IN when there was no data).
  const UsbTransfer ack = (data_in && transfer_length > 0)
                              ? _device.bulk_out(_interface.out, {}, timeout_ms)
                              : _device.bulk_in(_interface.in, {}, timeout_ms);
  if (!ack.ok()) {
    return failed(id_byte, ack.error);
  }
  return {};
}

}  // namespace ovu
