#pragma once

namespace ovu {

// Every wait in the program goes through this, so that tests can run a
// 16-second wait in virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic seconds since an arbitrary origin.
  virtual double now_s() = 0;
  virtual void sleep_s(double seconds) = 0;
};

// The real, steady clock.
Clock& system_clock();

}  // namespace ovu
