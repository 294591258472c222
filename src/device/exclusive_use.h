#pragma once

#include <string>

struct sp_port;

namespace ovu {

// Asks the system for exclusive use of an open port, where it has such a
// thing: a second open of the port then fails with EBUSY (which the port
// access code reports as "in use") until this one is closed. Throws
// SerialError when the system refuses.
void claim_exclusive_use(sp_port* port, const std::string& path);

// Gives exclusive use up again, before the port is closed: the system may
// keep the mode past the last close, which would lock others out after us.
void release_exclusive_use(sp_port* port);

}  // namespace ovu
