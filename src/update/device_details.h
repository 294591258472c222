#pragma once

#include <QString>
#include <map>

#include "device/ports.h"
#include "firmware/binary_info.h"

namespace ovu {

// The device description shown before an update, one item a line.
QString _format_device_details(const PortInfo& sel, const QString& port_path,
                               const std::map<VidPid, QString>& expected_map);

// What the firmware file says it is, one item a line: program, version and
// board where the image names them, and the chip it is for.
QString _format_firmware_details(const ImageFacts& facts);

}  // namespace ovu
