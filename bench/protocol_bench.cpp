// Figure 5: read_firmware_version against a port that answers at once, on the
// real clock. The collection window (1.4 s) always runs to its end; what is
// reported is the time beyond it.
#include <benchmark/benchmark.h>

#include "bench.h"
#include "bench_serial.h"
#include "device/commands.h"

namespace ovu::bench {
namespace {

constexpr double kWindow = 1.4;

void BM_ReadVersion(benchmark::State& state) {
  InstantSerial serial("OpenVORN Filter Wheel\r\nFirmware version: 1.4.2rc1\r\nOK\r\n");
  std::vector<double> beyond, total;
  for (auto _ : state) {
    const auto start = Steady::now();
    const auto version =
        read_firmware_version(QStringLiteral("/dev/ttyACM0"), {}, kWindow, serial, system_clock());
    const double s = seconds_since(start);
    if (version != QStringLiteral("1.4.2rc1")) {
      problems()["protocol"] = "the version was not read";
      state.SkipWithError("the version was not read");
      return;
    }
    beyond.push_back(s - kWindow);
    total.push_back(s);
  }
  figures()["protocol_overhead_ms"] = median(beyond) * 1e3;
  figures()["protocol_total_ms"] = median(total) * 1e3;
  state.counters["beyond_window_ms"] = median(beyond) * 1e3;
}
BENCHMARK(BM_ReadVersion)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu::bench
