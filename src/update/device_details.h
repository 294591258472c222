#pragma once

#include <QString>
#include <map>
#include <optional>

#include "device/ports.h"
#include "firmware/binary_info.h"
#include "update/update_target.h"

namespace ovu {

// The device description shown before an update, one item a line.
QString _format_device_details(const PortInfo& sel, const QString& port_path,
                               const std::map<VidPid, QString>& expected_map);

// What the firmware file says it is, one item a line: program, version and
// board where the image names them, and the chip it is for.
QString _format_firmware_details(const ImageFacts& facts);

// A bootloader's description before an update: its chip, board and drive.
QString _format_bootloader_details(const BootloaderEntry& bootloader);

// What both front ends show before they ask to go on.
struct UpdateSummary {
  QString device;    // one item a line
  QString firmware;  // one item a line
  // "The device already runs {version}." when the board's last reported
  // version is the one the file names.
  std::optional<QString> already_runs;
};

UpdateSummary summarize_update(const UpdateTarget& target, const ImageFacts& facts,
                               const std::optional<QString>& running_version);

}  // namespace ovu
