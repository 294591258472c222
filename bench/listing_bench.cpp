// Figure 3: list_ports_all over 10, 100 and 1,000 ports of a fake facility,
// labels and sort included. The per-port cost may grow at most like log n.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench.h"
#include "bench_serial.h"
#include "device/ports.h"

namespace ovu::bench {
namespace {

// A mixed machine: known boards, other USB adapters with and without serial
// numbers, and built-in ports with no USB data.
std::vector<SerialPortListing> many_ports(int n) {
  std::vector<SerialPortListing> ports;
  ports.reserve(static_cast<std::size_t>(n));
  // A fixed scramble so the sort has real work to do.
  unsigned seed = 12345;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    char device[32];
    std::snprintf(device, sizeof device, "/dev/ttyACM%u", (seed >> 8) % 100000);
    SerialPortListing port;
    port.device = device;
    switch (i % 4) {
      case 0:
        port.vid = 0x2E8A;
        port.pid = 0x000A;
        port.manufacturer = "Raspberry Pi";
        port.product = "Board CDC";
        port.serial_number = "E6614103E73C" + std::to_string(i);
        break;
      case 1:
        port.vid = 0x0403;
        port.pid = 0x6001;
        port.manufacturer = "  FTDI ";
        port.product = "USB Serial Converter";
        port.description = "FT232R USB UART";
        port.serial_number = "A50285BI";
        break;
      case 2:
        port.vid = 0x1234;
        port.pid = 0x5678;
        port.manufacturer = "OpenVorn Labs";
        port.product = "Prototype";
        break;
      default:
        port.description = "ttyS" + std::to_string(i);
        break;
    }
    ports.push_back(std::move(port));
  }
  return ports;
}

void BM_ListPorts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ListedSerial serial(many_ports(n));
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Steady::now();
    auto ports = list_ports_all(serial);
    benchmark::DoNotOptimize(ports);
    const double s = seconds_since(start);
    samples.push_back(s);
    state.SetIterationTime(s);
  }
  const double per_port_us = median(samples) * 1e6 / n;
  figures()["list_us_per_port_" + std::to_string(n)] = per_port_us;
  state.counters["us_per_port"] = per_port_us;
  state.SetComplexityN(n);
}
BENCHMARK(BM_ListPorts)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace
}  // namespace ovu::bench
