// Figure 2: peak resident memory of the real program with its window shown
// (offscreen, no serial ports), against the floor program built from the same
// form. Each child runs until well past start-up, is stopped, and its peak
// comes from wait4's resource usage.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench.h"

namespace ovu::bench {
namespace {

// Start-up of either program takes well under this.
constexpr auto kSettle = std::chrono::milliseconds(2000);

// The child's peak resident set in MiB, or a negative value when it died early.
double peak_rss_mib(const char* program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The offscreen platform's warnings would only clutter the table.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(program, program, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) {
    return -1;
  }
  std::this_thread::sleep_for(kSettle);
  int status = 0;
  struct rusage usage {};
  const bool still_running = ::waitpid(pid, &status, WNOHANG) == 0;
  if (still_running) {
    ::kill(pid, SIGTERM);
  }
  ::wait4(pid, &status, 0, &usage);
  if (!still_running) {
    return -1;
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_PeakRss(benchmark::State& state) {
  if (!environment().ports_hidden) {
    // The program would list this machine's ports and query them: not the
    // figure asked for.
    problems()["memory"] = "serial ports could not be hidden: " + environment().ports_note;
    state.SkipWithError(problems()["memory"].c_str());
    return;
  }
  std::vector<double> floor, program;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      floor.push_back(peak_rss_mib(OVU_FLOOR_PATH));
      program.push_back(peak_rss_mib(OVU_PROGRAM_PATH));
    }
  }
  for (double v : floor) {
    if (v < 0) {
      state.SkipWithError("the floor program ended before it was measured");
      problems()["memory"] = "the floor program ended early";
      return;
    }
  }
  for (double v : program) {
    if (v < 0) {
      state.SkipWithError("the program ended before it was measured");
      problems()["memory"] = "the program ended early (start-up failed?)";
      return;
    }
  }
  figures()["rss_floor_mib"] = median(floor);
  figures()["rss_program_mib"] = median(program);
  state.counters["floor_MiB"] = median(floor);
  state.counters["program_MiB"] = median(program);
  state.counters["ratio"] = median(program) / median(floor);
}
BENCHMARK(BM_PeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovu::bench
