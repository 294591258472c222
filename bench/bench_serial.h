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
  explicit ListedSerial(std::vector<SerialPortListing> ports = {}) : ports_(std::move(ports)) {}
  std::vector<SerialPortListing> list_ports() override { return ports_; }
  std::unique_ptr<SerialPort> open(const std::string& path, int, double) override {
    throw SerialError("could not open port " + path + ": No such file or directory", 2);
  }

 private:
  std::vector<SerialPortListing> ports_;
};

// A device whose whole answer is there as soon as the command is written;
// reads with nothing pending return at once.
class InstantSerial : public SerialFacility {
 public:
  explicit InstantSerial(std::string answer) : answer_(std::move(answer)) {}
  std::vector<SerialPortListing> list_ports() override { return {}; }
  std::unique_ptr<SerialPort> open(const std::string&, int, double) override {
    return std::make_unique<Port>(answer_);
  }

 private:
  class Port : public SerialPort {
   public:
    explicit Port(const std::string& answer) : answer_(answer) {}
    void reset_input_buffer() override { pending_.clear(); }
    void reset_output_buffer() override {}
    void write(std::string_view) override { pending_ = answer_; }
    void flush() override {}
    std::string read(std::size_t max_bytes) override {
      std::string chunk = pending_.substr(0, max_bytes);
      pending_.erase(0, chunk.size());
      return chunk;
    }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
    void close() override {}

   private:
    const std::string& answer_;
    std::string pending_;
  };
  std::string answer_;
};

}  // namespace ovu::bench
