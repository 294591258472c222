// Figure 6: a whole update through the window against the simulated device
// and bootloader, on the real clock, with the simulator's own delays set to
// zero. Reported is the wall time beyond the waits the workflow prescribes:
// the reads of the version that waited out their time-out, and every sleep it asks for
// (the touch pauses, the pause after the copy, any poll intervals).
#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench.h"
#include "bench_dialogs.h"
#include "sim/simulated_rp2040.h"
#include "sim/uf2_image.h"
#include "ui/updater.h"

namespace ovu::bench {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FakeSerial;
using testing::SimulatedRp2040;

constexpr double kWindow = 1.4;

// Real time for the program; each sleep also moves the simulator's clock so
// that it reacts as it would in virtual time.
class RealTimeForSim : public Clock {
 public:
  explicit RealTimeForSim(FakeClock& sim_clock) : _sim_clock(sim_clock) {}
  double now_s() override { return system_clock().now_s(); }
  void sleep_s(double seconds) override {
    system_clock().sleep_s(seconds);
    slept_s += seconds;
    _sim_clock.advance(seconds);
  }
  double slept_s = 0;

 private:
  FakeClock& _sim_clock;
};

// The simulator's serial facility, made to behave like a real one on the real
// clock: a read with nothing to give waits out its time-out, and the
// simulator catches up on every listing (a zero-delay device is back at once).
class RealTimeSerial : public SerialFacility {
 public:
  RealTimeSerial(FakeSerial& inner, SimulatedRp2040*& sim) : _inner(inner), _sim(sim) {}
  std::vector<SerialPortListing> list_ports() override {
    if (_sim) {
      _sim->tick();
    }
    return _inner.list_ports();
  }
  std::unique_ptr<SerialPort> open(const std::string& path, int baud,
                                   double read_timeout_s) override {
    return std::make_unique<Port>(*this, _inner.open(path, baud, read_timeout_s), read_timeout_s);
  }
  int queries = 0;      // commands written; each starts one collection window
  double waited_s = 0;  // reads that waited out their time-out for nothing

 private:
  class Port : public SerialPort {
   public:
    Port(RealTimeSerial& owner, std::unique_ptr<SerialPort> inner, double timeout_s)
        : _owner(owner), _inner(std::move(inner)), _timeout_s(timeout_s) {}
    void reset_input_buffer() override { _inner->reset_input_buffer(); }
    void reset_output_buffer() override { _inner->reset_output_buffer(); }
    void write(std::string_view bytes) override {
      ++_owner.queries;
      _inner->write(bytes);
    }
    void flush() override { _inner->flush(); }
    std::string read(std::size_t max_bytes) override {
      std::string got = _inner->read(max_bytes);
      if (got.empty()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(_timeout_s));
        _owner.waited_s += _timeout_s;
      }
      return got;
    }
    void set_dtr(bool on) override { _inner->set_dtr(on); }
    void set_rts(bool on) override { _inner->set_rts(on); }
    void close() override { _inner->close(); }

   private:
    RealTimeSerial& _owner;
    std::unique_ptr<SerialPort> _inner;
    double _timeout_s;
  };
  FakeSerial& _inner;
  SimulatedRp2040*& _sim;
};

void pump_events_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void BM_WholeUpdate(benchmark::State& state) {
  FakeClock sim_clock;
  FakeSerial fake_serial(sim_clock);
  SimulatedRp2040* sim_ptr = nullptr;
  RealTimeSerial serial(fake_serial, sim_ptr);
  RealTimeForSim clock(sim_clock);
  BenchDialogs dialogs;

  SimulatedRp2040::Config config;
  config.to_bootloader_s = 0;
  config.to_application_s = 0;
  SimulatedRp2040 sim(fake_serial, sim_clock, config);
  sim_ptr = &sim;

  const fs::path folder =
      fs::temp_directory_path() / ("ovu-bench-fw-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path firmware = folder / "wheel-2.0.0.uf2";
  const std::string image = testing::make_uf2(testing::RP2040_FAMILY, "2.0.0", 64);
  std::ofstream(firmware, std::ios::binary).write(image.data(), std::streamsize(image.size()));

  Updater window(UpdaterServices{serial, sim.drive(), clock, dialogs});
  window.show();
  pump_events_for(200);  // the start-up reads of the version, not part of the figure
  dialogs.file = QString::fromStdString(firmware.string());
  window.pick_uf2();

  std::vector<double> beyond, wall;
  for (auto _ : state) {
    dialogs.last_title.clear();
    const int flashes = sim.flashes();
    const double slept_before = clock.slept_s;
    const double waited_before = serial.waited_s;
    const auto start = Steady::now();
    window.on_upload();
    const double s = seconds_since(start);
    // A version read ends with its answer: what its window took is the
    // reads that waited for nothing.
    const double prescribed = (clock.slept_s - slept_before) + (serial.waited_s - waited_before);
    if (sim.flashes() != flashes + 1 || dialogs.last_title != QStringLiteral("Success")) {
      problems()["update"] = "the simulated update did not succeed";
      state.SkipWithError("the simulated update did not succeed");
      break;
    }
    wall.push_back(s);
    beyond.push_back(s - prescribed);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (beyond.empty()) {
    return;
  }
  figures()["update_overhead_ms"] = median(beyond) * 1e3;
  figures()["update_wall_s"] = median(wall);
  state.counters["beyond_waits_ms"] = median(beyond) * 1e3;
  state.counters["wall_s"] = median(wall);
}
BENCHMARK(BM_WholeUpdate)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu::bench
