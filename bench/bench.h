#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ovu::bench {

// Figures the benchmarks leave for the closing table, by name. A benchmark
// body may run more than once; the last run's values stand.
std::map<std::string, double>& figures();
// Why a figure could not be taken, by figure name.
std::map<std::string, std::string>& problems();

// Medians: on a shared machine a stray slow sample must not move the figure.
inline double median(std::vector<double> samples) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  const std::size_t mid = samples.size() / 2;
  return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

using Steady = std::chrono::steady_clock;

inline double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Set up by main: whether this process hides the machine's serial ports
// from itself and its children, and where the copy figure's drive is.
struct Environment {
  bool ports_hidden = false;
  std::string ports_note;
  std::string drive_mount;  // empty: no loop-mounted drive
  std::string drive_note;
  std::string scratch;  // a tmpfs folder for source files
};
Environment& environment();

}  // namespace ovu::bench
