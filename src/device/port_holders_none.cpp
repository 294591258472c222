// Systems without a record of which process has which device open that this
// program can read: the holders of a port stay unnamed.
#include "device/port_holders.h"

namespace ovu {

PortHolders find_port_holders(const std::string&) {
  return {};
}

}  // namespace ovu
