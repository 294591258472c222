// The only file that talks to libserialport. Every failure becomes a
// SerialError that names the port and carries the system's words and code.
#include <libserialport.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>

#include "device/exclusive_use.h"
#include "device/serial_libserialport_internal.h"
#include "device/serial_port.h"

namespace ovu {
namespace {

std::optional<std::string> text_of(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

namespace libserialport {

std::vector<SerialPortListing> listings_of(sp_port** list) {
  std::vector<SerialPortListing> ports;
  for (sp_port** it = list; it != nullptr && *it != nullptr; ++it) {
    sp_port* port = *it;
    SerialPortListing listing;
    const char* name = sp_get_port_name(port);
    listing.device = name ? name : "";
    listing.description = text_of(sp_get_port_description(port));
    if (sp_get_port_transport(port) == SP_TRANSPORT_USB) {
      int vid = 0;
      int pid = 0;
      if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
        listing.vid = static_cast<std::uint16_t>(vid);
        listing.pid = static_cast<std::uint16_t>(pid);
      }
      listing.manufacturer = text_of(sp_get_port_usb_manufacturer(port));
      listing.product = text_of(sp_get_port_usb_product(port));
      listing.serial_number = text_of(sp_get_port_usb_serial(port));
    }
    ports.push_back(std::move(listing));
  }
  return ports;
}

bool wait_until_sent(const std::function<int()>& bytes_waiting, double timeout_s, Clock& clock) {
  const double start = clock.now_s();
  for (;;) {
    if (bytes_waiting() == 0) {
      return true;
    }
    if (clock.now_s() - start >= timeout_s) {
      return false;
    }
    clock.sleep_s(0.001);
  }
}

}  // namespace libserialport

namespace {

struct PortDeleter {
  void operator()(sp_port* port) const { sp_free_port(port); }
};
using PortHandle = std::unique_ptr<sp_port, PortDeleter>;

struct PortListDeleter {
  void operator()(sp_port** list) const { sp_free_port_list(list); }
};

[[noreturn]] void fail(sp_return code, const std::string& what, const std::string& port) {
  std::string description = what + " " + port + ": ";
  std::optional<int> os_error;
  switch (code) {
    case SP_ERR_FAIL: {
      os_error = sp_last_error_code();
      char* message = sp_last_error_message();
      description += message ? message : "unknown system error";
      sp_free_error_message(message);
      break;
    }
    case SP_ERR_ARG:
      description += "invalid argument";
      break;
    case SP_ERR_MEM:
      description += "out of memory";
      break;
    case SP_ERR_SUPP:
      description += "not supported on this system or port";
      break;
    default:
      description += "error " + std::to_string(code);
  }
  // Trailing line breaks from the system's message would end up in the log.
  while (!description.empty() &&
         (description.back() == '\n' || description.back() == '\r' || description.back() == ' ')) {
    description.pop_back();
  }
  throw SerialError(description, os_error);
}

int check(int result, const char* what, const std::string& port) {
  if (result < 0) {
    fail(static_cast<sp_return>(result), what, port);
  }
  return result;
}

unsigned int to_ms(double seconds) {
  // libserialport reads 0 as "wait forever": never hand it that by accident.
  const double ms = seconds * 1000.0;
  if (ms < 1.0) {
    return 1;
  }
  return ms > static_cast<double>(UINT_MAX) ? UINT_MAX : static_cast<unsigned int>(ms);
}

class LibSerialPort final : public SerialPort {
 public:
  LibSerialPort(PortHandle port, std::string path, double read_timeout_s)
      : _port(std::move(port)), _path(std::move(path)), _timeout_ms(to_ms(read_timeout_s)) {}
  ~LibSerialPort() override {
    if (_open) {
      release_exclusive_use(_port.get());
      sp_close(_port.get());
    }
  }

  void reset_input_buffer() override {
    check(sp_flush(_port.get(), SP_BUF_INPUT), "could not discard input of", _path);
  }
  void reset_output_buffer() override {
    check(sp_flush(_port.get(), SP_BUF_OUTPUT), "could not discard output of", _path);
  }
  // Both the write and the wait for it are bounded by the read time-out: a
  // device that never takes the bytes must not hang the caller.
  void write(std::string_view bytes) override {
    const int written =
        check(sp_blocking_write(_port.get(), bytes.data(), bytes.size(), _timeout_ms),
              "could not write to", _path);
    if (static_cast<std::size_t>(written) != bytes.size()) {
      throw SerialError("could not write to " + _path + ": timed out");
    }
  }
  // Not sp_drain: it waits for ever on a port whose device takes nothing.
  void flush() override {
    const bool sent = libserialport::wait_until_sent(
        [this] { return check(sp_output_waiting(_port.get()), "could not send data to", _path); },
        _timeout_ms / 1000.0, system_clock());
    if (!sent) {
      // Dropped, so that closing the port does not wait for it again.
      sp_flush(_port.get(), SP_BUF_OUTPUT);
      throw SerialError("could not send data to " + _path + ": timed out");
    }
  }
  std::string read(std::size_t max_bytes) override {
    std::string buffer(max_bytes, '\0');
    if (max_bytes == 0) {
      return buffer;
    }
    // What has come, as soon as anything has: an answer that is complete
    // need not wait out the time-out. One byte is waited for, then what else
    // is already there is taken; sp_blocking_read_next would do the same, but
    // under Wine its serial time-outs never end.
    int got = check(sp_blocking_read(_port.get(), buffer.data(), 1, _timeout_ms),
                    "could not read from", _path);
    if (got == 1 && max_bytes > 1) {
      got += check(sp_nonblocking_read(_port.get(), buffer.data() + 1, max_bytes - 1),
                   "could not read from", _path);
    }
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }
  void set_dtr(bool on) override {
    check(sp_set_dtr(_port.get(), on ? SP_DTR_ON : SP_DTR_OFF), "could not set DTR on", _path);
  }
  void set_rts(bool on) override {
    check(sp_set_rts(_port.get(), on ? SP_RTS_ON : SP_RTS_OFF), "could not set RTS on", _path);
  }
  void close() override {
    if (_open) {
      _open = false;
      release_exclusive_use(_port.get());
      check(sp_close(_port.get()), "could not close", _path);
    }
  }

 private:
  PortHandle _port;
  std::string _path;
  unsigned int _timeout_ms;
  bool _open = true;
};

class LibSerialFacility final : public SerialFacility {
 public:
  std::vector<SerialPortListing> list_ports() override {
    sp_port** raw = nullptr;
    check(sp_list_ports(&raw), "could not list", "the serial ports");
    const std::unique_ptr<sp_port*, PortListDeleter> list(raw);
    return libserialport::listings_of(raw);
  }

  std::unique_ptr<SerialPort> open(const std::string& path, int baud,
                                   double read_timeout_s) override {
    sp_port* raw = nullptr;
    const sp_return found = sp_get_port_by_name(path.c_str(), &raw);
    if (found != SP_OK) {
      std::error_code ignored;
      if (found == SP_ERR_ARG && path.starts_with('/') && !std::filesystem::exists(path, ignored)) {
        // The library only says "invalid argument" here; say what happened.
        throw SerialError("could not open port " + path + ": No such file or directory", ENOENT);
      }
      if (found == SP_ERR_ARG) {
        throw SerialError("could not open port " + path + ": not a serial port this system knows");
      }
      fail(found, "could not open port", path);
    }
    PortHandle port(raw);
    check(sp_open(port.get(), SP_MODE_READ_WRITE), "could not open port", path);
    auto opened = std::make_unique<LibSerialPort>(std::move(port), path, read_timeout_s);
    // Another program (or another copy of this one) opening the port now
    // fails as busy instead of talking into the middle of an update.
    claim_exclusive_use(raw, path);
    // 8N1 as every serial library defaults to; the baud rate is the request.
    check(sp_set_baudrate(raw, baud), "could not set the baud rate of", path);
    check(sp_set_bits(raw, 8), "could not set the data bits of", path);
    check(sp_set_parity(raw, SP_PARITY_NONE), "could not set the parity of", path);
    check(sp_set_stopbits(raw, 1), "could not set the stop bits of", path);
    return opened;
  }

  PortHolders port_holders(const std::string& path) override { return find_port_holders(path); }
};

}  // namespace

SerialFacility& system_serial() {
  static LibSerialFacility facility;
  return facility;
}

}  // namespace ovu
