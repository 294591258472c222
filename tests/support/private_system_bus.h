#pragma once

// Linux only: a D-Bus system bus of the test's own (a real dbus-daemon
// listening in a temporary folder), found by the code under test through
// DBUS_SYSTEM_BUS_ADDRESS, and services started on it as child processes.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovu::testing {

// A child process whose standard output the test reads. Stopped (SIGTERM,
// then SIGKILL) and reaped when destroyed.
class ChildProcess {
 public:
  // Throws when the program cannot be started. `quiet`: its standard error
  // goes nowhere.
  explicit ChildProcess(const std::vector<std::string>& argv, bool quiet = false);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line it prints, or absent when it ends or is silent for
  // `timeout_s`.
  std::optional<std::string> read_line(double timeout_s);

 private:
  pid_t _pid = -1;
  int _out = -1;
  std::string _buffered;
};

class PrivateSystemBus {
 public:
  // Starts dbus-daemon with a policy that allows everything and points
  // DBUS_SYSTEM_BUS_ADDRESS at it until destroyed. Throws when it does not
  // start within seconds.
  explicit PrivateSystemBus(const std::string& folder);
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;
  ~PrivateSystemBus();

  const std::string& address() const { return _address; }

  // Starts a service on the bus and waits until it prints "ready". Throws
  // when it does not within seconds.
  void start_service(const std::vector<std::string>& argv);

 private:
  std::optional<std::string> _previous_address;
  std::optional<ChildProcess> _daemon;
  std::vector<std::unique_ptr<ChildProcess>> _services;
  std::string _address;
};

// Why no private bus with a Python service can be made here, or empty.
std::string why_no_private_bus();

}  // namespace ovu::testing
