#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "device/port_holders.h"

namespace ovu {

// One port as the system lists it. Texts are UTF-8 as the system reports them.
struct SerialPortListing {
  std::string device;
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> description;
  std::optional<std::string> serial_number;
};

// A failure of the serial facility. `os_error` is the system's error number
// (errno, or a Windows error code) when the system gave one.
class SerialError : public std::runtime_error {
 public:
  SerialError(const std::string& description, std::optional<int> os_error = std::nullopt)
      : std::runtime_error(description), _os_error(os_error) {}
  std::optional<int> os_error() const { return _os_error; }

 private:
  std::optional<int> _os_error;
};

// An open port. Closed by close() or, failing that, by the destructor.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual void reset_input_buffer() = 0;
  virtual void reset_output_buffer() = 0;
  // Write and flush give up with a SerialError after the read time-out.
  virtual void write(std::string_view bytes) = 0;
  // Waits until everything written has been sent.
  virtual void flush() = 0;
  // Returns what has arrived, up to `max_bytes`, as soon as anything has, or
  // nothing once the read time-out expired.
  virtual std::string read(std::size_t max_bytes) = 0;
  virtual void set_dtr(bool on) = 0;
  virtual void set_rts(bool on) = 0;
  virtual void close() = 0;
};

class SerialFacility {
 public:
  virtual ~SerialFacility() = default;
  virtual std::vector<SerialPortListing> list_ports() = 0;
  virtual std::unique_ptr<SerialPort> open(const std::string& path, int baud,
                                           double read_timeout_s) = 0;
  // Who has `path` open, for the message when it is busy. Nobody known by
  // default: only the system's facility looks at the system.
  virtual PortHolders port_holders(const std::string& path) {
    static_cast<void>(path);
    return {};
  }
};

// The system's serial ports.
SerialFacility& system_serial();

}  // namespace ovu
