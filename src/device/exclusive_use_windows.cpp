// Windows opens a COM port for exclusive use already: a second CreateFile
// on it fails with ERROR_ACCESS_DENIED, which the port access code reports.
#include "device/exclusive_use.h"

namespace ovu {

void claim_exclusive_use(sp_port*, const std::string&) {}

void release_exclusive_use(sp_port*) {}

}  // namespace ovu
