#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "drive/drive_platform.h"
#include "update/update_target.h"

namespace ovu {

// Every bootloader waiting as a drive, in the order the drive search finds
// them, with what its INFO_UF2.TXT says. A listing failure reaches the caller.
std::vector<BootloaderEntry> list_bootloaders(DrivePlatform& drive);

// "{mount path} — {chip} bootloader"; {chip} is "UF2" for another board's.
QString bootloader_label(const BootloaderEntry& bootloader);
// Its INFO_UF2.TXT's Model: and Board-ID: lines.
QString bootloader_tooltip(const BootloaderEntry& bootloader);
// "RP2040", "RP2350" or "UF2".
QString bootloader_chip_text(const BootloaderEntry& bootloader);

// The device list's data value for a bootloader: never a port path.
QString bootloader_key(const BootloaderEntry& bootloader);
bool is_bootloader_key(const QString& data);

}  // namespace ovu
