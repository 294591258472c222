#include "update/device_details.h"

#include <QStringList>

#include "device/text.h"
#include "firmware/chips.h"

namespace ovu {
namespace {

QString hex4(std::optional<std::uint16_t> value) {
  return QStringLiteral("%1").arg(value.value_or(0), 4, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

QString _format_device_details(const PortInfo& sel, const QString& port_path,
                               const std::map<VidPid, QString>& expected_map) {
  const QString prod = sel.product.trimmed();
  QString manu = sel.manufacturer.trimmed();
  const QString sn = sel.serial_number.trimmed();

  std::optional<QString> known;
  if (sel.vid && sel.pid) {
    if (auto it = expected_map.find({*sel.vid, *sel.pid}); it != expected_map.end()) {
      known = it->second;
    }
  }
  const bool generic = !prod.isEmpty() && prod.toLower().startsWith(QStringLiteral("usb serial"));
  if (manu.toLower() == QStringLiteral("microsoft")) {
    manu.clear();
  }
  QString name = QStringLiteral("Serial device");
  if (known) {
    name = *known;
  } else if (!prod.isEmpty() && !generic) {
    name = prod;
  }

  QStringList lines{QStringLiteral("Port: %1").arg(port_path),
                    QStringLiteral("Device: %1").arg(name)};
  if (sel.vid && sel.pid) {
    lines << QStringLiteral("VID:PID: %1:%2").arg(hex4(sel.vid), hex4(sel.pid));
  }
  if (!manu.isEmpty()) {
    lines << QStringLiteral("Manufacturer: %1").arg(manu);
  }
  if (!sn.isEmpty()) {
    lines << QStringLiteral("Serial: \u2026%1").arg(last_chars(sn, 4));
  }
  return lines.join(QLatin1Char('\n'));
}

QString _format_firmware_details(const ImageFacts& facts) {
  QStringList lines;
  const auto add = [&](const char* name, const std::optional<std::string>& value) {
    if (value) {
      lines << QStringLiteral("%1: %2").arg(QLatin1String(name), QString::fromStdString(*value));
    }
  };
  add("Program", facts.identity.program_name);
  add("Version", facts.identity.version);
  add("Board", facts.identity.board);
  const std::string chips = chips_text(chips_for_families(facts.families));
  lines << QStringLiteral("Chip: %1")
               .arg(chips.empty() ? QStringLiteral("neither RP2040 nor RP2350")
                                  : QString::fromStdString(chips));
  return lines.join(QLatin1Char('\n'));
}

}  // namespace ovu
