#include "update/bootloaders.h"

#include <QStringList>

#include "drive/uf2_drive.h"
#include "firmware/chips.h"

namespace ovu {
namespace {

// No serial-port facility names a port like this.
const QString KEY_PREFIX = QStringLiteral("uf2-bootloader:");

}  // namespace

std::vector<BootloaderEntry> list_bootloaders(DrivePlatform& drive) {
  std::vector<BootloaderEntry> found;
  for (const std::string& mount : find_uf2_mounts(drive)) {
    BootloaderEntry entry;
    entry.mount = mount;
    if (const auto text = drive.read_text_file(join_mount_path(mount, "INFO_UF2.TXT", drive),
                                               INFO_UF2_MAX_BYTES)) {
      entry.info = parse_info_uf2(*text);
    }
    found.push_back(std::move(entry));
  }
  return found;
}

QString bootloader_chip_text(const BootloaderEntry& bootloader) {
  return bootloader.info.chip ? QString::fromStdString(chips_text({*bootloader.info.chip}))
                              : QStringLiteral("UF2");
}

QString bootloader_label(const BootloaderEntry& bootloader) {
  return QStringLiteral("%1 \u2014 %2 bootloader")
      .arg(QString::fromStdString(bootloader.mount), bootloader_chip_text(bootloader));
}

QString bootloader_tooltip(const BootloaderEntry& bootloader) {
  QStringList lines;
  if (bootloader.info.model) {
    lines << QStringLiteral("Model: %1").arg(QString::fromStdString(*bootloader.info.model));
  }
  if (bootloader.info.board_id) {
    lines << QStringLiteral("Board-ID: %1").arg(QString::fromStdString(*bootloader.info.board_id));
  }
  return lines.join(QLatin1Char('\n'));
}

QString bootloader_key(const BootloaderEntry& bootloader) {
  return KEY_PREFIX + QString::fromStdString(bootloader.mount);
}

bool is_bootloader_key(const QString& data) {
  return data.startsWith(KEY_PREFIX);
}

}  // namespace ovu
