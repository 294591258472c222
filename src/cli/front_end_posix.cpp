#include "cli/front_end.h"

namespace ovu {

// A POSIX program always has the streams its caller gave it.
bool prepare_console(FrontEnd, bool) {
  return false;
}

}  // namespace ovu
