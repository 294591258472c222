// Figures 5 and 11: read_firmware_version on the real clock. Figure 5: a
// device that answers only the second command, so the first collection
// window (1.4 s) runs to its end; reported is the time beyond it. Figure 11:
// a device that answers the first command at once; the read ends with the
// answer, and the whole query is reported.
#include <benchmark/benchmark.h>

#include "bench.h"
#include "bench_serial.h"
#include "device/commands.h"

namespace ovu::bench {
namespace {

constexpr double kWindow = 1.4;
constexpr const char* kAnswer = "OpenVORN Filter Wheel\r\nFirmware version: 1.4.2rc1\r\nOK\r\n";

// Median seconds of a version query against `serial`; empty when it failed.
std::optional<double> time_queries(benchmark::State& state, SerialFacility& serial) {
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = Steady::now();
    const auto version =
        read_firmware_version(QStringLiteral("/dev/ttyACM0"), {}, kWindow, serial, system_clock());
    seconds.push_back(seconds_since(start));
    if (version != QStringLiteral("1.4.2rc1")) {
      problems()["protocol"] = "the version was not read";
      state.SkipWithError("the version was not read");
      return std::nullopt;
    }
  }
  return median(seconds);
}

void BM_ReadVersionSecondCommand(benchmark::State& state) {
  InstantSerial serial(kAnswer, "VERSION\n");
  if (const auto s = time_queries(state, serial)) {
    figures()["protocol_overhead_ms"] = (*s - kWindow) * 1e3;
    state.counters["beyond_window_ms"] = (*s - kWindow) * 1e3;
  }
}
BENCHMARK(BM_ReadVersionSecondCommand)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ReadVersion(benchmark::State& state) {
  InstantSerial serial(kAnswer);
  if (const auto s = time_queries(state, serial)) {
    figures()["protocol_total_ms"] = *s * 1e3;
    state.counters["total_ms"] = *s * 1e3;
  }
}
BENCHMARK(BM_ReadVersion)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu::bench
