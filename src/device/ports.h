#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "device/serial_port.h"

namespace ovu {

using VidPid = std::pair<std::uint16_t, std::uint16_t>;

// The known USB identities and their device names.
extern const std::map<VidPid, QString> EXPECTED_VID_PID;

struct PortInfo {
  QString device;
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  QString manufacturer;
  QString product;
  QString serial_number;
  QString friendly;
  bool likely_match = false;

  bool operator==(const PortInfo&) const = default;
};

// Builds the record (label and likely flag) for one listed port.
PortInfo make_port_info(const SerialPortListing& port);

// Every port the facility lists, likely devices first. Enumeration failures
// reach the caller.
std::vector<PortInfo> list_ports_all(SerialFacility& serial);

}  // namespace ovu
