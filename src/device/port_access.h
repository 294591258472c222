#pragma once

// Why a serial port would not open, told apart where the user can do
// something about it: no permission, or another program has the port.

#include <QString>
#include <optional>

#include "device/port_holders.h"
#include "device/serial_port.h"

namespace ovu {

enum class OpenFailure { other, denied, busy };

// Whose error numbers a SerialError carries: a port opened on Windows says
// ERROR_ACCESS_DENIED when another program has it.
enum class ErrorCodes { posix, windows };
#ifdef _WIN32
inline constexpr ErrorCodes NATIVE_ERROR_CODES = ErrorCodes::windows;
#else
inline constexpr ErrorCodes NATIVE_ERROR_CODES = ErrorCodes::posix;
#endif

// What a failed open of a port means, from the system's error number.
OpenFailure classify_open_failure(const SerialError& error, ErrorCodes codes = NATIVE_ERROR_CODES);

struct PortAccessProblem {
  OpenFailure kind = OpenFailure::denied;  // denied or busy
  QString text;                            // what the user is told

  bool operator==(const PortAccessProblem&) const = default;
};

QString no_permission_text(const QString& port);
// Names the holders where they are known, "another program" where not.
QString in_use_text(const QString& port, const PortHolders& holders);

// The access problem behind a failed open of `port`, none for other
// failures. For a busy port, asks `serial` who holds it.
std::optional<PortAccessProblem> access_problem(const QString& port, const SerialError& error,
                                                SerialFacility& serial,
                                                ErrorCodes codes = NATIVE_ERROR_CODES);

}  // namespace ovu
