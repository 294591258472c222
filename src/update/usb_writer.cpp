#include "update/usb_writer.h"

#include <QFileInfo>

#include "firmware/chips.h"
#include "usb/usb_flash.h"

namespace ovu {
namespace {

std::set<std::uint32_t> families_of(Chip chip) {
  std::set<std::uint32_t> families;
  for (std::uint32_t family = RP2040_FAMILY_ID; family <= RP2350_FAMILY_IDS.back(); ++family) {
    if (bootloader_takes(chip, family)) {
      families.insert(family);
    }
  }
  return families;
}

}  // namespace

FlashResult UsbFlashWriter::write(const FlashInput& input, const FlashLogFn& log,
                                  const FlashProgressFn& progress) {
  const QString name = QFileInfo(input.firmware_path).fileName();
  const QString chip = QString::fromStdString(chips_text({_rom.chip}));
  bool verifying = false;
  UsbFlashCallbacks callbacks;
  callbacks.phase = [&](UsbFlashPhase phase) {
    verifying = phase == UsbFlashPhase::verifying;
    log(verifying
            ? QStringLiteral("Verifying \u2026")
            : QStringLiteral("Writing %1 to the %2 bootloader over USB \u2026").arg(name, chip));
  };
  callbacks.progress = [&](std::uint64_t done, std::uint64_t total) {
    progress(done, total,
             QStringLiteral("%1 the firmware: %2 of %3 KiB")
                 .arg(verifying ? QStringLiteral("Verifying") : QStringLiteral("Writing"),
                      kib_text(done), kib_text(total)));
  };
  const UsbFlashResult written =
      flash_over_usb(_usb, _rom, input.firmware, families_of(_rom.chip), callbacks);
  FlashResult result;
  switch (written.kind) {
    case UsbFlashResult::Kind::ok:
      log(QStringLiteral("Verified: %1 KiB written and read back.")
              .arg(kib_text(written.bytes_written)));
      if (written.bytes_matched > 0) {
        log(QStringLiteral("%1 KiB already matched and were left as they were.")
                .arg(kib_text(written.bytes_matched)));
      }
      break;
    case UsbFlashResult::Kind::unavailable:
      result.failure = FlashResult::Failure::unavailable;
      result.text = QString::fromStdString(written.reason);
      break;
    case UsbFlashResult::Kind::wrong_family:
      result.failure = FlashResult::Failure::wrong_firmware;
      break;
    case UsbFlashResult::Kind::verify_failed:
      result.failure = FlashResult::Failure::verify_failed;
      result.text =
          QStringLiteral(
              "The board's flash does not match %1 at 0x%2. The board is still in its "
              "bootloader; try again.")
              .arg(name,
                   QStringLiteral("%1").arg(written.address, 8, 16, QLatin1Char('0')).toUpper());
      break;
    case UsbFlashResult::Kind::usb_failed:
      result.failure = FlashResult::Failure::copy_failed;
      result.text = QString::fromStdString(written.reason);
      break;
  }
  return result;
}

}  // namespace ovu
