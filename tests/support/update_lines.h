#pragma once

// The fourteen log lines of an update that goes right, as the window, the
// job and the command line all show them.

#include <QString>
#include <vector>

namespace ovu::testing {

inline std::vector<QString> good_update_lines(const QString& port, const QString& file,
                                              const QString& mount, const QString& old_version,
                                              const QString& new_version,
                                              const QString& returned_ids = "2E8A:7A31") {
  return {
      QString::fromUtf8("Reading current firmware version\u2026"),
      "Current firmware version: " + old_version,
      "Current firmware: " + old_version,
      QString::fromUtf8("Trying 1200-baud touch on %1 \u2026").arg(port),
      "Requested reboot via 1200-baud touch.",
      QString::fromUtf8("Waiting for UF2 drive to appear \u2026"),
      "UF2 drive found at: " + mount,
      QString::fromUtf8("Copying %1 to %2 \u2026").arg(file, mount),
      "UF2 copied. Device will reboot in a moment.",
      QString::fromUtf8("Waiting for device to reboot into application mode\u2026"),
      QString("Device reconnected on: %1  [%2]").arg(port, returned_ids),
      QString::fromUtf8("Reading new firmware version\u2026"),
      "Current firmware version: " + new_version,
      QString::fromUtf8("\u2705 Update complete. New firmware: %1").arg(new_version),
  };
}

}  // namespace ovu::testing
