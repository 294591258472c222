#pragma once

#include <QRegularExpression>
#include <QString>
#include <functional>
#include <optional>
#include <string_view>

#include "clock.h"
#include "device/port_access.h"
#include "device/serial_port.h"

namespace ovu {

using LogFn = std::function<void(const QString&)>;

extern const QRegularExpression FIRMWARE_RX;

std::optional<QString> parse_version(const QString& text);

// Whether `bytes` hold a whole line, ended by a line feed, that the version
// pattern matches: then the version they give can no longer change.
bool holds_version_line(std::string_view bytes);

// Reads until the window ends or the answer holds a whole version line, and
// decodes what came.
QString _read_until(SerialPort& ser, double timeout_s, Clock& clock);

// How long a version query collects the device's answer.
constexpr double VERSION_WINDOW_S = 1.4;

// What a version query came to, for front ends that tell the cases apart.
struct VersionRead {
  std::optional<QString> version;
  // The port would not open for want of permission, or another program has it.
  std::optional<PortAccessProblem> access;
  // Any other failure, as the log line after "Version read failed: " says it.
  std::optional<QString> failure;
};

VersionRead read_version(const QString& port_path, const LogFn& log, double timeout_s,
                         SerialFacility& serial, Clock& clock);

// The version the device on `port_path` reports, if any. Failures become
// log lines; with `access`, a port that would not open for want of
// permission or because another program has it is also said there.
std::optional<QString> read_firmware_version(const QString& port_path, const LogFn& log,
                                             double timeout_s, SerialFacility& serial, Clock& clock,
                                             std::optional<PortAccessProblem>* access = nullptr);

bool touch_1200_baud(const QString& port_path, const LogFn& log, SerialFacility& serial,
                     Clock& clock);

}  // namespace ovu
