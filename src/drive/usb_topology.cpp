#include "drive/usb_topology.h"

#include <algorithm>

namespace ovu {

const std::array<std::uint16_t, 2> BOOTROM_USB_PIDS = {0x0003, 0x000F};

bool is_boot_rom_id(std::uint16_t vid, std::uint16_t pid) {
  return vid == BOOTROM_USB_VID &&
         std::find(BOOTROM_USB_PIDS.begin(), BOOTROM_USB_PIDS.end(), pid) != BOOTROM_USB_PIDS.end();
}

}  // namespace ovu
