#include "update/firmware_check.h"

#include <QFile>
#include <QFileInfo>

#include "firmware/uf2_file.h"

namespace ovu {

FirmwareCheck check_firmware_file(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  FirmwareCheck check;
  const auto refuse = [&](const QString& text) {
    check.verdict = FirmwareCheck::Verdict::refused;
    check.notice = {Notice::Kind::warning, QStringLiteral("Invalid UF2"), text};
    check.bytes.clear();
    return check;
  };
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return refuse(QStringLiteral("Could not read %1: %2").arg(name, file.errorString()));
  }
  // Sequential files (pipes, /proc) report no size; the read below is bounded.
  if (file.size() > MAX_FIRMWARE_BYTES) {
    return refuse(QStringLiteral("%1 is too large to be UF2 firmware.").arg(name));
  }
  const QByteArray bytes = file.read(MAX_FIRMWARE_BYTES + 1);
  if (file.error() != QFileDevice::NoError) {
    return refuse(QStringLiteral("Could not read %1: %2").arg(name, file.errorString()));
  }
  if (bytes.size() > MAX_FIRMWARE_BYTES) {
    return refuse(QStringLiteral("%1 is too large to be UF2 firmware.").arg(name));
  }
  check.bytes.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  switch (check_uf2_image(check.bytes)) {
    case Uf2Verdict::not_uf2:
      return refuse(QStringLiteral("%1 is not a UF2 firmware file.").arg(name));
    case Uf2Verdict::no_known_family:
      check.verdict = FirmwareCheck::Verdict::ask;
      check.notice = {Notice::Kind::warning, QStringLiteral("Unexpected UF2 family"),
                      QStringLiteral("%1 does not contain firmware for RP2040 or RP2350 boards. "
                                     "Upload it anyway?")
                          .arg(name)};
      return check;
    case Uf2Verdict::ok:
      break;
  }
  check.verdict = FirmwareCheck::Verdict::usable;
  return check;
}

}  // namespace ovu
