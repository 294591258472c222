#include "update/update_job.h"

#include <QFileInfo>
#include <algorithm>
#include <exception>
#include <functional>

#include "device/commands.h"
#include "drive/uf2_drive.h"
#include "firmware/binary_info.h"
#include "firmware/chips.h"

namespace ovu {
namespace {

// Progress runs over seven steps of equal weight; the copy moves through its
// step byte by byte.
constexpr int kStepUnits = 100;
enum Step { read_old, touch, drive_wait, copy, pause, search, read_new, finished };
constexpr int kMaximum = finished * kStepUnits;

QString hex4(std::optional<std::uint16_t> value) {
  return QStringLiteral("%1").arg(value.value_or(0), 4, 16, QLatin1Char('0')).toUpper();
}

std::string with_separator(std::string path, char separator) {
  if (path.empty() || path.back() != separator) {
    path.push_back(separator);
  }
  return path;
}

QString kib(std::uint64_t bytes) {
  return QString::number((bytes + 1023) / 1024);
}

Notice success_notice() {
  return {Notice::Kind::information, QStringLiteral("Success"),
          QStringLiteral("Firmware uploaded successfully.")};
}

Notice copy_failed_notice(const QString& error) {
  return {Notice::Kind::critical, QStringLiteral("Copy failed"),
          QStringLiteral("Failed to copy UF2: %1").arg(error)};
}

}  // namespace

// Thrown from the job's sleeps when a stop was asked for. Not a
// std::exception, so the device commands (which turn every failure into a
// log line) let it through; their ports close on the way out.
class UpdateJob::Stopped {};

namespace {

// The job's clock: the services' clock, with a way out of every wait until
// the copy begins.
class StoppableClock final : public Clock {
 public:
  StoppableClock(Clock& inner, const std::atomic<bool>& stop, const std::atomic<bool>& copying,
                 std::function<void()> stopped)
      : inner_(inner), stop_(stop), copying_(copying), stopped_(std::move(stopped)) {}
  double now_s() override { return inner_.now_s(); }
  void sleep_s(double seconds) override {
    if (stop_ && !copying_) {
      stopped_();
    }
    inner_.sleep_s(seconds);
  }

 private:
  Clock& inner_;
  const std::atomic<bool>& stop_;
  const std::atomic<bool>& copying_;
  std::function<void()> stopped_;
};

}  // namespace

UpdateJob::UpdateJob(const UpdateServices& services, UpdateReporter& reporter)
    : services_(services), reporter_(reporter) {}

void UpdateJob::step(int index, const QString& text) {
  reporter_.progress({index * kStepUnits, kMaximum, text});
}

void UpdateJob::check_stop() {
  if (stop_requested_ && !copy_started_) {
    throw Stopped();
  }
}

UpdateJob::Return UpdateJob::find_returned_device(const ReturnHints& hints, int attempts,
                                                  double interval) {
  const QString& serial = hints.serial_number;
  std::vector<PortInfo> candidates;
  std::vector<PortInfo> fresh;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::vector<PortInfo> ports;
    try {
      ports = list_ports_all(services_.serial);
    } catch (const std::exception&) {
      // The bus is busy re-enumerating: this attempt simply found nothing.
    }
    candidates.clear();
    fresh.clear();
    for (const PortInfo& port : ports) {
      // A board with another serial number is never this one.
      if (!port.likely_match ||
          (!serial.isEmpty() && !port.serial_number.isEmpty() && port.serial_number != serial)) {
        continue;
      }
      if (!serial.isEmpty() && port.serial_number == serial) {
        return {port, false};
      }
      candidates.push_back(port);
      const auto& before = hints.others_before;
      if (std::find(before.begin(), before.end(), port.device) == before.end()) {
        fresh.push_back(port);
      }
    }
    if (fresh.size() == 1) {
      return {fresh.front(), false};
    }
    services_.clock.sleep_s(interval);
  }
  // Nothing told them apart in time: the only candidate left, as ever.
  if (fresh.empty() && candidates.size() == 1) {
    return {candidates.front(), false};
  }
  return {std::nullopt, !candidates.empty()};
}

std::optional<std::string> UpdateJob::wait_for_drive(const std::vector<std::string>& before,
                                                     bool touched, Clock& clock,
                                                     UpdateOutcome& outcome) {
  const double start = clock.now_s();
  std::vector<std::string> still;  // drives of before that are still there
  std::optional<std::string> chosen;
  while (!chosen && clock.now_s() - start < DRIVE_WAIT_S) {
    still.clear();
    for (const std::string& mount : find_uf2_mounts(services_.drive)) {
      if (std::find(before.begin(), before.end(), mount) == before.end()) {
        chosen = mount;  // appeared since the touch: the board's own
        break;
      }
      still.push_back(mount);
    }
    if (chosen) {
      break;
    }
    // Not rebooted by us (the port was not there to touch), and a single
    // bootloader drive waiting: the board is already in its bootloader.
    if (!touched && still.size() == 1) {
      chosen = still.front();
      break;
    }
    clock.sleep_s(0.5);
  }
  if (!chosen && still.size() == 1) {
    chosen = still.front();
  }
  if (!chosen && still.size() > 1) {
    const QString text = QStringLiteral(
        "More than one UF2 drive is present; unplug the boards you do not want to update.");
    reporter_.log(QStringLiteral("Update stopped: %1").arg(text));
    outcome.end = UpdateOutcome::End::stopped;
    outcome.error = text;
    outcome.notice = {Notice::Kind::critical, QStringLiteral("Several UF2 drives"), text};
    return std::nullopt;
  }
  if (chosen) {
    reporter_.log(QStringLiteral("UF2 drive found at: %1").arg(QString::fromStdString(*chosen)));
  }
  return chosen;
}

UpdateOutcome UpdateJob::run(const UpdateRequest& request) {
  StoppableClock clock(services_.clock, stop_requested_, copy_started_, [] { throw Stopped(); });
  const LogFn log = [this](const QString& line) { reporter_.log(line); };
  const DriveLogFn drive_log = [this](const std::string& line) {
    reporter_.log(QString::fromStdString(line));
  };
  const QString& port_path = request.port_path;
  UpdateOutcome outcome;
  try {
    step(read_old, QStringLiteral("Reading the current firmware version"));
    log(QStringLiteral("Reading current firmware version\u2026"));
    std::optional<PortAccessProblem> access;
    const auto old_version =
        read_firmware_version(port_path, log, 1.4, services_.serial, clock, &access);
    if (access) {
      // The touch would fail the same way, and no drive would come of it.
      log(QStringLiteral("Update stopped: %1").arg(access->text));
      outcome.end = UpdateOutcome::End::no_access;
      outcome.error = access->text;
      outcome.notice = {Notice::Kind::critical,
                        access->kind == OpenFailure::busy
                            ? QStringLiteral("Serial port in use")
                            : QStringLiteral("No access to the serial port"),
                        access->text};
      return outcome;
    }
    log(old_version ? QStringLiteral("Current firmware: %1").arg(*old_version)
                    : QStringLiteral("Current firmware version unknown."));
    reporter_.version_read(old_version);
    check_stop();

    step(touch, QStringLiteral("Rebooting the device into its bootloader"));
    // What is there before the touch, to tell the board's own drive and
    // port from other boards'.
    const std::vector<std::string> drives_before = find_uf2_mounts(services_.drive);
    ReturnHints hints{request.serial_number, {}};
    try {
      for (const PortInfo& port : list_ports_all(services_.serial)) {
        if (port.device != port_path) {
          hints.others_before.push_back(port.device);
        }
      }
    } catch (const std::exception&) {
      // Without that listing the board is still found by its serial number.
    }
    log(QStringLiteral("Trying 1200-baud touch on %1 \u2026").arg(port_path));
    const bool touched = touch_1200_baud(port_path, log, services_.serial, clock);
    check_stop();

    step(drive_wait, QStringLiteral("Waiting for the UF2 drive"));
    log(QStringLiteral("Waiting for UF2 drive to appear \u2026"));
    const auto mount = wait_for_drive(drives_before, touched, clock, outcome);
    if (outcome.notice) {
      return outcome;
    }
    if (!mount) {
      outcome.end = UpdateOutcome::End::drive_not_found;
      outcome.notice = {Notice::Kind::critical, QStringLiteral("UF2 drive not found"),
                        QStringLiteral("The UF2 mass-storage drive was not detected.\n"
                                       "If auto-mount is disabled, mount it manually and retry.\n"
                                       "Tip: You can also hold BOOT while plugging in to force "
                                       "BOOTSEL.")};
      return outcome;
    }
    check_stop();

    // The bootloader skips blocks of other chips: copying such an image
    // would leave the board in its bootloader, flashed with nothing.
    const ImageFacts facts = read_image_facts(request.firmware);
    const auto info = services_.drive.read_text_file(
        with_separator(*mount, services_.drive.system_name() == "Windows" ? '\\' : '/') +
            "INFO_UF2.TXT",
        INFO_UF2_MAX_BYTES);
    if (const auto chip = info ? parse_info_uf2(*info).chip : std::nullopt) {
      const bool takes =
          std::any_of(facts.families.begin(), facts.families.end(),
                      [&](std::uint32_t family) { return bootloader_takes(*chip, family); });
      if (!takes) {
        const std::string chips = chips_text(chips_for_families(facts.families));
        const QString text =
            QStringLiteral("%1 is for %2, but the board's bootloader is %3. Nothing was copied.")
                .arg(QFileInfo(request.firmware_path).fileName(),
                     chips.empty() ? QStringLiteral("another chip") : QString::fromStdString(chips),
                     QString::fromStdString(chips_text({*chip})));
        log(QStringLiteral("Update stopped: %1").arg(text));
        outcome.end = UpdateOutcome::End::wrong_firmware;
        outcome.error = text;
        outcome.notice = {Notice::Kind::critical, QStringLiteral("Wrong firmware for this board"),
                          text};
        return outcome;
      }
    }

    copy_started_ = true;
    const std::uint64_t total = request.firmware.size();
    CopyResult copied;
    try {
      log(QStringLiteral("Copying %1 to %2 \u2026")
              .arg(QFileInfo(request.firmware_path).fileName(), QString::fromStdString(*mount)));
      reporter_.progress({copy * kStepUnits, kMaximum,
                          QStringLiteral("Copying the firmware: 0 of %1 KiB").arg(kib(total)), 0,
                          total});
      copied = copy_uf2_to_mount(
          *mount, request.firmware_path.toStdString(), request.firmware, drive_log, services_.drive,
          [this](std::uint64_t written, std::uint64_t size) {
            const auto share = size == 0 ? kStepUnits : int(written * kStepUnits / size);
            reporter_.progress(
                {copy * kStepUnits + share, kMaximum,
                 QStringLiteral("Copying the firmware: %1 of %2 KiB").arg(kib(written), kib(size)),
                 written, size});
          });
    } catch (const std::exception& error) {
      outcome.end = UpdateOutcome::End::copy_failed;
      outcome.error = QString::fromUtf8(error.what());
      outcome.notice = copy_failed_notice(outcome.error);
      return outcome;
    }

    step(pause, QStringLiteral("Waiting for the device to restart"));
    log(QStringLiteral("Waiting for device to reboot into application mode\u2026"));
    clock.sleep_s(PAUSE_AFTER_COPY_S);

    step(search, QStringLiteral("Looking for the device"));
    const Return found = find_returned_device(hints);
    if (const auto& back = found.port) {
      outcome.device_back = true;
      log(QStringLiteral("Device reconnected on: %1  [%2:%3]")
              .arg(back->device, hex4(back->vid), hex4(back->pid)));
      step(read_new, QStringLiteral("Reading the new firmware version"));
      log(QStringLiteral("Reading new firmware version\u2026"));
      outcome.new_version = read_firmware_version(back->device, log, 1.4, services_.serial, clock);
      const auto& expected = facts.identity.version;
      if (outcome.new_version && expected &&
          !same_version(outcome.new_version->toStdString(), *expected)) {
        const QString text = QStringLiteral("Update finished, but the device reports %1, not %2.")
                                 .arg(*outcome.new_version, QString::fromStdString(*expected));
        log(text);
        reporter_.version_read(outcome.new_version);
        outcome.end = UpdateOutcome::End::done;
        outcome.notice = {Notice::Kind::warning, QStringLiteral("Update not confirmed"), text};
        step(finished, QStringLiteral("Finished"));
        return outcome;
      }
      if (outcome.new_version) {
        outcome.confirmed = true;
        log(QStringLiteral("\u2705 Update complete. New firmware: %1").arg(*outcome.new_version));
        reporter_.version_read(outcome.new_version);
      } else {
        log(QStringLiteral("Update complete. (Could not read new version)"));
      }
    } else if (found.ambiguous) {
      log(
          QStringLiteral("Update complete. (More than one device came back; could not tell which "
                         "one was updated)"));
    } else if (copied.last_sync_error) {
      // Nothing came back, and the drive never confirmed the last block.
      outcome.end = UpdateOutcome::End::copy_failed;
      outcome.error = QString::fromStdString(*copied.last_sync_error);
      outcome.notice = copy_failed_notice(outcome.error);
      return outcome;
    } else {
      log(QStringLiteral("Update complete. (Device did not re-enumerate in time)"));
    }
  } catch (const Stopped&) {
    log(QStringLiteral("Update cancelled; nothing was copied."));
    outcome.end = UpdateOutcome::End::cancelled;
    return outcome;
  } catch (const std::exception& error) {
    outcome.end = UpdateOutcome::End::stopped;
    outcome.error = QString::fromUtf8(error.what());
    log(QStringLiteral("Update stopped: %1").arg(outcome.error));
    outcome.notice = {Notice::Kind::critical, QStringLiteral("Update failed"),
                      QStringLiteral("The update stopped: %1").arg(outcome.error)};
    return outcome;
  }
  step(finished, QStringLiteral("Finished"));
  outcome.end = UpdateOutcome::End::done;
  outcome.notice = success_notice();
  return outcome;
}

}  // namespace ovu
