#pragma once

#include <QString>
#include <map>

#include "ports.h"

namespace ovu {

// The device description shown before an update, one item a line.
QString _format_device_details(const PortInfo& sel, const QString& port_path,
                               const std::map<VidPid, QString>& expected_map);

}  // namespace ovu
