// Linux and macOS: the terminal's exclusive mode, TIOCEXCL. It binds every
// later open but those of a privileged process (CAP_SYS_ADMIN on Linux).
#include <libserialport.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "device/exclusive_use.h"
#include "device/serial_port.h"

namespace ovu {

void claim_exclusive_use(sp_port* port, const std::string& path) {
  int fd = -1;
  if (sp_get_port_handle(port, &fd) != SP_OK || fd < 0) {
    throw SerialError("could not open port " + path + " for exclusive use: no handle");
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int code = errno;
    throw SerialError("could not open port " + path + " for exclusive use: " + std::strerror(code),
                      code);
  }
}

void release_exclusive_use(sp_port* port) {
  int fd = -1;
  if (sp_get_port_handle(port, &fd) == SP_OK && fd >= 0) {
    ::ioctl(fd, TIOCNXCL);
  }
}

}  // namespace ovu
