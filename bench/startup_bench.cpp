// Figure 1: constructing the window with no serial ports, showing it and
// reaching an idle event loop, against the same form on a plain QWidget.
// The two are timed alternately in one loop so that drift hits both alike.
#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "bench.h"
#include "bench_dialogs.h"
#include "bench_serial.h"
#include "ui/updater.h"
#include "ui_main_ui.h"

namespace ovu::bench {
namespace {

// A zero timer fires once the queued window-system events are handled.
void run_until_idle() {
  QEventLoop loop;
  QTimer::singleShot(0, &loop, &QEventLoop::quit);
  loop.exec();
}

double floor_once() {
  const auto start = Steady::now();
  auto window = std::make_unique<QWidget>();
  Ui_Form form;
  form.setupUi(window.get());
  window->show();
  run_until_idle();
  const double s = seconds_since(start);
  window.reset();
  run_until_idle();
  return s;
}

double updater_once(ListedSerial& serial, BenchDialogs& dialogs) {
  const auto start = Steady::now();
  auto window = std::make_unique<Updater>(
      UpdaterServices{serial, system_drive_platform(), system_clock(), dialogs});
  window->show();
  run_until_idle();
  const double s = seconds_since(start);
  window.reset();
  run_until_idle();
  return s;
}

void BM_Startup(benchmark::State& state) {
  ListedSerial no_ports;
  BenchDialogs dialogs;
  // The first window of a process pays for fonts and the platform plugin;
  // neither side should carry that alone.
  floor_once();
  updater_once(no_ports, dialogs);
  std::vector<double> floor, updater;
  for (auto _ : state) {
    const double f = floor_once();
    const double u = updater_once(no_ports, dialogs);
    floor.push_back(f);
    updater.push_back(u);
    state.SetIterationTime(f + u);
  }
  figures()["startup_floor_ms"] = median(floor) * 1e3;
  figures()["startup_updater_ms"] = median(updater) * 1e3;
  state.counters["floor_ms"] = figures()["startup_floor_ms"];
  state.counters["updater_ms"] = figures()["startup_updater_ms"];
  state.counters["ratio"] = figures()["startup_updater_ms"] / figures()["startup_floor_ms"];
}
BENCHMARK(BM_Startup)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace ovu::bench
