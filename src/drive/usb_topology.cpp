#include "drive/usb_topology.h"

namespace ovu {

const std::array<std::uint16_t, 2> BOOTROM_USB_PIDS = {0x0003, 0x000F};

}  // namespace ovu
