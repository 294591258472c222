#include "support/private_system_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace ovu::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool quiet) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  if (quiet) {
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const int error = ::posix_spawnp(&_pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (error != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  _out = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
  if (_pid > 0) {
    ::kill(_pid, SIGTERM);
    // Bounded: a child that ignores SIGTERM is killed after two seconds.
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(_pid, &status, WNOHANG) == 0; ++i) {
      ::usleep(10'000);
      if (i == 199) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
      }
    }
  }
  if (_out >= 0) {
    ::close(_out);
  }
}

std::optional<std::string> ChildProcess::read_line(double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    const std::size_t end = _buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = _buffered.substr(0, end);
      _buffered.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    pollfd fd{_out, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return std::nullopt;
    }
    char buffer[512];
    const ssize_t got = ::read(_out, buffer, sizeof buffer);
    if (got <= 0) {
      return std::nullopt;
    }
    _buffered.append(buffer, static_cast<std::size_t>(got));
  }
}

PrivateSystemBus::PrivateSystemBus(const std::string& folder) {
  if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    _previous_address = previous;
  }
  const std::string config = folder + "/system-bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <listen>unix:path=" +
                 folder +
                 "/system_bus_socket</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow user=\"*\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  _daemon.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork",
                                           "--nopidfile", "--print-address=1"},
                  // As root it warns that it may not raise its file limit.
                  true);
  const auto address = _daemon->read_line(10);
  if (!address || address->empty()) {
    throw std::runtime_error("dbus-daemon gave no address within 10 s");
  }
  _address = *address;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", _address.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus() {
  _services.clear();
  _daemon.reset();
  if (_previous_address) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", _previous_address->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

void PrivateSystemBus::start_service(const std::vector<std::string>& argv) {
  auto service = std::make_unique<ChildProcess>(argv);
  const auto line = service->read_line(10);
  if (line != "ready") {
    throw std::runtime_error(argv[0] + " did not get ready within 10 s");
  }
  _services.push_back(std::move(service));
}

std::string why_no_private_bus() {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) {
    return "dbus-daemon (dbus) is not installed";
  }
  if (std::system("/usr/bin/python3 -c 'import dbus, gi.repository.GLib' >/dev/null 2>&1") != 0) {
    return "Debian's python3 with dbus and gi (python3-dbus, python3-gi) is not installed";
  }
  return {};
}

}  // namespace ovu::testing
