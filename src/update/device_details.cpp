#include "update/device_details.h"

#include <QStringList>

#include "device/text.h"
#include "firmware/binary_info.h"
#include "firmware/chips.h"
#include "update/bootloaders.h"

namespace ovu {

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

QString _format_bootloader_details(const BootloaderEntry& bootloader) {
  return QStringLiteral("Bootloader: %1 (Board-ID: %2)\nDrive: %3")
      .arg(bootloader_chip_text(bootloader),
           QString::fromStdString(bootloader.info.board_id.value_or("unknown")),
           QString::fromStdString(bootloader.mount));
}

UpdateSummary summarize_update(const UpdateTarget& target, const ImageFacts& facts,
                               const std::optional<QString>& running_version) {
  UpdateSummary summary;
  summary.device = target.has_port()
                       ? _format_device_details(target.port, target.port.device, EXPECTED_VID_PID)
                       : _format_bootloader_details(target.bootloader);
  summary.firmware = _format_firmware_details(facts);
  if (target.has_port() && running_version && facts.identity.version &&
      same_version(running_version->toStdString(), *facts.identity.version)) {
    summary.already_runs = QStringLiteral("The device already runs %1.").arg(*running_version);
  }
  return summary;
}

}  // namespace ovu
