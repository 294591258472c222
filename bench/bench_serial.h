#pragma once

// Serial facilities for the benchmarks: no ports, many ports, and a device
// that answers at once.

#include <memory>
#include <string>
#include <vector>

#include "device/serial_port.h"

namespace ovu::bench {

// Lists a fixed set of ports; opening any of them fails.
class ListedSerial : public SerialFacility {
 public:
  explicit ListedSerial(std::vector<SerialPortListing> ports = {}) : _ports(std::move(ports)) {}
  std::vector<SerialPortListing> list_ports() override { return _ports; }
  std::unique_ptr<SerialPort> open(const std::string& path, int, double) override {
    throw SerialError("could not open port " + path + ": No such file or directory", 2);
  }

 private:
  std::vector<SerialPortListing> _ports;
};

// A device whose whole answer is there as soon as the command is written;
// reads with nothing pending return at once.
class InstantSerial : public SerialFacility {
 public:
  // `only_to`: the one command answered (others get nothing); empty: all.
  explicit InstantSerial(std::string answer, std::string only_to = {})
      : _answer(std::move(answer)), _only_to(std::move(only_to)) {}
  std::vector<SerialPortListing> list_ports() override { return {}; }
  std::unique_ptr<SerialPort> open(const std::string&, int, double) override {
    return std::make_unique<Port>(_answer, _only_to);
  }

 private:
  class Port : public SerialPort {
   public:
    Port(const std::string& answer, const std::string& only_to)
        : _answer(answer), _only_to(only_to) {}
    void reset_input_buffer() override { _pending.clear(); }
    void reset_output_buffer() override {}
    void write(std::string_view command) override {
      if (_only_to.empty() || command == _only_to) {
        _pending = _answer;
      }
    }
    void flush() override {}
    std::string read(std::size_t max_bytes) override {
      std::string chunk = _pending.substr(0, max_bytes);
      _pending.erase(0, chunk.size());
      return chunk;
    }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
    void close() override {}

   private:
    const std::string& _answer;
    const std::string& _only_to;
    std::string _pending;
  };
  std::string _answer;
  std::string _only_to;
};

}  // namespace ovu::bench
