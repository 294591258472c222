#pragma once

#include <QString>

#include "update/update_target.h"

namespace ovu::testing {

// The board on `device`, as a front end hands it to the job.
inline UpdateTarget port_target(const QString& device, const QString& serial_number = {}) {
  PortInfo port;
  port.device = device;
  port.serial_number = serial_number;
  port.likely_match = true;
  return UpdateTarget::on_port(port);
}

}  // namespace ovu::testing
