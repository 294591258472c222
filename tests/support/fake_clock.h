#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "clock.h"

namespace ovu::testing {

// Virtual time: sleeping advances the clock at once. Time is kept in whole
// microseconds from zero, so that 4 x 0.35 s reads exactly as 1.4 and
// windows can be asserted to the microsecond.
// Listeners let a simulated device react as time passes.
class FakeClock : public Clock {
 public:
  double now_s() override { return static_cast<double>(now_us_) / 1e6; }
  void sleep_s(double seconds) override {
    sleeps.push_back(seconds);
    advance(seconds);
  }
  // Virtual so a clock that also waits for real (the simulated program's) can
  // put itself in front of every wait, reads of silent ports included.
  virtual void advance(double seconds) {
    if (seconds > 0) {
      now_us_ += static_cast<std::int64_t>(std::llround(seconds * 1e6));
    }
    for (auto& [id, listener] : listeners_) {
      listener(now_s());
    }
  }
  // Returns a handle for remove_listener(), for listeners that die first.
  int on_advance(std::function<void(double)> listener) {
    listeners_.emplace_back(++last_id_, std::move(listener));
    return last_id_;
  }
  void remove_listener(int id) {
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
  }

  std::vector<double> sleeps;

 private:
  std::int64_t now_us_ = 0;
  std::vector<std::pair<int, std::function<void(double)>>> listeners_;
  int last_id_ = 0;
};

}  // namespace ovu::testing
