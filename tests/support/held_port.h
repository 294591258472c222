#pragma once

// Another process that holds a port open, as minicom or ModemManager would:
// a child of the test, under a name of its own, until the test lets it go.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace ovu::testing {

class HeldPort {
 public:
  static constexpr const char* kName = "ovu-holder";

  // With `exclusive`, the holder asks for exclusive use (TIOCEXCL), so that
  // other openers without CAP_SYS_ADMIN get EBUSY.
  explicit HeldPort(const std::string& path, bool exclusive = false) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0) {
      return;
    }
    if (pipe(release) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    _pid = fork();
    if (_pid == 0) {
      close(ready[0]);
      close(release[1]);
      prctl(PR_SET_NAME, kName, 0, 0, 0);
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const bool held = fd >= 0 && (!exclusive || ioctl(fd, TIOCEXCL) == 0);
      const char answer = held ? '1' : '0';
      (void)!write(ready[1], &answer, 1);
      char ignored;
      // Until the test lets go, or ends: then the pipe reads end of file.
      (void)!read(release[0], &ignored, 1);
      if (fd >= 0) {
        // The flag belongs to the terminal, not to this open file: a port
        // that someone else keeps open would stay exclusive after we close.
        if (exclusive) {
          ioctl(fd, TIOCNXCL);
        }
        close(fd);
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    _release = release[1];
    char answer = '0';
    _held = _pid > 0 && read(ready[0], &answer, 1) == 1 && answer == '1';
    close(ready[0]);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() { let_go(); }

  bool held() const { return _held; }
  long pid() const { return static_cast<long>(_pid); }

  // Returns once the holder has closed the port and ended.
  void let_go() {
    if (_release >= 0) {
      close(_release);
      _release = -1;
    }
    if (_pid > 0) {
      waitpid(_pid, nullptr, 0);
      _pid = -1;
    }
    _held = false;
  }

 private:
  pid_t _pid = -1;
  int _release = -1;
  bool _held = false;
};

}  // namespace ovu::testing
