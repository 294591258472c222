#include "device/commands.h"

#include <exception>
#include <memory>

#include "device/text.h"

namespace ovu {

// (*LF): only a line feed breaks lines, so a CR before it is plain whitespace.
// Unicode properties make \s and \w cover non-ASCII text as well.
const QRegularExpression FIRMWARE_RX(
    QStringLiteral(R"((*LF)(?im)^\s*Firmware\s+version\s*:\s*([0-9]+(?:\.[0-9]+){0,3}\w*)\s*$)"),
    QRegularExpression::UseUnicodePropertiesOption);

namespace {

constexpr int kQueryBaud = 115200;
constexpr double kQueryReadTimeout = 0.35;
constexpr std::size_t kReadChunk = 256;
constexpr int kTouchBaud = 1200;
constexpr double kTouchReadTimeout = 0.3;
constexpr double kTouchPause = 0.06;

// Errors that mean the device vanished under us: EINVAL on Linux and macOS,
// ERROR_DEV_NOT_EXIST on Windows.
constexpr int kErrnoInvalidArgument = 22;
constexpr int kWinErrorDevNotExist = 433;

QString describe(const std::exception& e) {
  return QString::fromUtf8(e.what());
}

bool port_disappeared(const std::exception& e) {
  if (const auto* serial_error = dynamic_cast<const SerialError*>(&e)) {
    if (const auto code = serial_error->os_error()) {
      return *code == kErrnoInvalidArgument || *code == kWinErrorDevNotExist;
    }
  }
  return describe(e).contains(QStringLiteral("does not exist"));
}

std::optional<QString> query(SerialPort& ser, std::string_view command, double timeout_s,
                             Clock& clock, QString& text) {
  ser.reset_input_buffer();
  ser.reset_output_buffer();
  ser.write(command);
  ser.flush();
  text = _read_until(ser, timeout_s, clock);
  return parse_version(text);
}

}  // namespace

std::optional<QString> parse_version(const QString& text) {
  const QRegularExpressionMatch match = FIRMWARE_RX.match(text);
  if (!match.hasMatch()) {
    return std::nullopt;
  }
  return match.captured(1).trimmed();
}

bool holds_version_line(std::string_view bytes) {
  // A line feed never sits inside a UTF-8 sequence, so the text up to it
  // decodes as it does in the whole answer; lines after it cannot make an
  // earlier match.
  const std::size_t end = bytes.rfind('\n');
  if (end == std::string_view::npos) {
    return false;
  }
  return parse_version(decode_utf8_dropping_invalid(bytes.substr(0, end + 1))).has_value();
}

QString _read_until(SerialPort& ser, double timeout_s, Clock& clock) {
  const double start = clock.now_s();
  std::string buffer;
  while (clock.now_s() - start < timeout_s) {
    const std::string chunk = ser.read(kReadChunk);
    buffer += chunk;
    if (chunk.find('\n') != std::string::npos && holds_version_line(buffer)) {
      break;
    }
  }
  return decode_utf8_dropping_invalid(buffer);
}

VersionRead read_version(const QString& port_path, const LogFn& log, double timeout_s,
                         SerialFacility& serial, Clock& clock) {
  VersionRead result;
  try {
    std::unique_ptr<SerialPort> ser;
    try {
      ser = serial.open(port_path.toStdString(), kQueryBaud, kQueryReadTimeout);
    } catch (const SerialError& error) {
      result.access = access_problem(port_path, error, serial);
      throw;
    }
    // Firmware built with the Pico SDK answers only a terminal that says it
    // is there, and on Windows opening the port does not raise DTR.
    ser->set_dtr(true);
    QString text;
    result.version = query(*ser, "FW\n", timeout_s, clock, text);
    if (!result.version) {
      result.version = query(*ser, "VERSION\n", timeout_s, clock, text);
    }
    if (result.version) {
      if (log) {
        log(QStringLiteral("Current firmware version: %1").arg(*result.version));
      }
    } else if (log && !text.trimmed().isEmpty()) {
      log(QStringLiteral("No version token recognized in device output."));
    }
    ser->close();
  } catch (const std::exception& e) {
    result.version.reset();
    result.failure = describe(e);
    if (log) {
      log(QStringLiteral("Version read failed: %1").arg(*result.failure));
    }
  }
  return result;
}

std::optional<QString> read_firmware_version(const QString& port_path, const LogFn& log,
                                             double timeout_s, SerialFacility& serial, Clock& clock,
                                             std::optional<PortAccessProblem>* access) {
  VersionRead result = read_version(port_path, log, timeout_s, serial, clock);
  if (access) {
    *access = std::move(result.access);
  }
  return result.version;
}

bool touch_1200_baud(const QString& port_path, const LogFn& log_fn, SerialFacility& serial,
                     Clock& clock) {
  const auto log = [&](const QString& line) {
    if (log_fn) {
      log_fn(line);
    }
  };
  try {
    const auto ser = serial.open(port_path.toStdString(), kTouchBaud, kTouchReadTimeout);
    ser->set_dtr(true);
    ser->set_rts(false);
    clock.sleep_s(kTouchPause);
    ser->set_dtr(false);
    clock.sleep_s(kTouchPause);
    ser->close();
    log(QStringLiteral("Requested reboot via 1200-baud touch."));
    return true;
  } catch (const std::exception& e) {
    if (port_disappeared(e)) {
      log(QStringLiteral(
          "Requested reboot via 1200-baud touch (port disappeared immediately \u2014 this is "
          "normal)."));
      return true;
    }
    log(QStringLiteral("1200-baud touch couldn\u2019t open the port: %1").arg(describe(e)));
  }
  return false;
}

}  // namespace ovu
