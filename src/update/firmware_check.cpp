#include "update/firmware_check.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "firmware/boot_rom_image.h"
#include "firmware/uf2_file.h"
#include "firmware/uf2_payload.h"
#include "update/regular_file.h"

namespace ovu {
namespace {

constexpr QChar REPLACEMENT{0xFFFD};

// The name as shown: a folder given as "dir/" is still called "dir".
QString shown_name(const QString& path) {
  const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
  return name.isEmpty() ? path : name;
}

FirmwareCheck no_uf2(const QString& text) {
  FirmwareCheck check;
  check.verdict = FirmwareCheck::Verdict::refused;
  check.notice = {Notice::Kind::warning, QStringLiteral("No UF2"), text};
  return check;
}

}  // namespace

QString ignored_blocks_text(const QString& name, const std::string& reason) {
  return QStringLiteral("%1 has blocks the bootloader would ignore: %2.")
      .arg(name, QString::fromStdString(reason));
}

namespace {

// Why a boot ROM of a chip the file is for would ignore blocks of the image
// it takes; empty when each would take all of it.
std::string ignored_blocks_reason(const std::string& bytes) {
  const auto payload = read_uf2_payload(bytes);
  if (!payload) {
    return {};
  }
  for (const Chip chip : chips_for_families(payload->families)) {
    const auto image = boot_rom_image(bytes, chip, families_taken(chip));
    if (image && !image->refusal.empty()) {
      return image->refusal;
    }
  }
  return {};
}

}  // namespace

bool name_lost_in_decoding(const QString& path) {
  // A name that really holds U+FFFD is found under it; one whose bytes were
  // replaced by it is not.
  return path.contains(REPLACEMENT) && !QFileInfo::exists(path);
}

FirmwareCheck firmware_name_not_utf8(const QString& path) {
  return no_uf2(QStringLiteral("%1 has a name that is not valid UTF-8; rename it and try again.")
                    .arg(shown_name(path)));
}

FirmwareCheck check_firmware_file(const QString& path) {
  const QString name = shown_name(path);
  FirmwareCheck check;
  const auto refuse = [&](const QString& text) {
    check.verdict = FirmwareCheck::Verdict::refused;
    check.notice = {Notice::Kind::warning, QStringLiteral("Invalid UF2"), text};
    check.bytes.clear();
    return check;
  };
  if (name_lost_in_decoding(path)) {
    return firmware_name_not_utf8(path);
  }
  QFile file;
  QString error;
  switch (open_regular_file(path, file, error)) {
    case OpenRegular::opened:
      break;
    case OpenRegular::not_regular:
      return no_uf2(QStringLiteral("%1 is not a regular file.").arg(name));
    case OpenRegular::failed:
      return refuse(QStringLiteral("Could not read %1: %2").arg(name, error));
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
  Uf2Gap gap;
  switch (check_uf2_image(check.bytes, &gap)) {
    case Uf2Verdict::not_uf2:
      return refuse(QStringLiteral("%1 is not a UF2 firmware file.").arg(name));
    case Uf2Verdict::incomplete:
      return refuse(QStringLiteral("%1 is incomplete: %2 of its %3 blocks are missing.")
                        .arg(name)
                        .arg(gap.missing)
                        .arg(gap.total));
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
  if (const std::string reason = ignored_blocks_reason(check.bytes); !reason.empty()) {
    return refuse(ignored_blocks_text(name, reason));
  }
  check.verdict = FirmwareCheck::Verdict::usable;
  return check;
}

}  // namespace ovu
