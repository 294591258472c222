#include "update_job.h"

#include <QFileInfo>
#include <algorithm>
#include <exception>
#include <functional>

#include "commands.h"
#include "uf2_drive.h"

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

std::optional<PortInfo> UpdateJob::find_returned_device(int attempts, double interval) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::vector<PortInfo> ports;
    try {
      ports = list_ports_all(services_.serial);
    } catch (const std::exception&) {
      // The bus is busy re-enumerating: this attempt simply found nothing.
    }
    const auto it = std::find_if(ports.begin(), ports.end(),
                                 [](const PortInfo& port) { return port.likely_match; });
    if (it != ports.end()) {
      return *it;
    }
    services_.clock.sleep_s(interval);
  }
  return std::nullopt;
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
    const auto old_version = read_firmware_version(port_path, log, 1.4, services_.serial, clock);
    log(old_version ? QStringLiteral("Current firmware: %1").arg(*old_version)
                    : QStringLiteral("Current firmware version unknown."));
    reporter_.version_read(old_version);
    check_stop();

    step(touch, QStringLiteral("Rebooting the device into its bootloader"));
    log(QStringLiteral("Trying 1200-baud touch on %1 \u2026").arg(port_path));
    touch_1200_baud(port_path, log, services_.serial, clock);
    check_stop();

    step(drive_wait, QStringLiteral("Waiting for the UF2 drive"));
    log(QStringLiteral("Waiting for UF2 drive to appear \u2026"));
    const auto mount = wait_for_uf2_drive(DRIVE_WAIT_S, drive_log, services_.drive, clock);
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

    copy_started_ = true;
    const std::uint64_t total = request.firmware.size();
    reporter_.progress({copy * kStepUnits, kMaximum,
                        QStringLiteral("Copying the firmware: 0 of %1 KiB").arg(kib(total)), 0,
                        total});
    CopyResult copied;
    try {
      log(QStringLiteral("Copying %1 to %2 \u2026")
              .arg(QFileInfo(request.firmware_path).fileName(), QString::fromStdString(*mount)));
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
    if (const auto back = find_returned_device()) {
      outcome.device_back = true;
      log(QStringLiteral("Device reconnected on: %1  [%2:%3]")
              .arg(back->device, hex4(back->vid), hex4(back->pid)));
      step(read_new, QStringLiteral("Reading the new firmware version"));
      log(QStringLiteral("Reading new firmware version\u2026"));
      outcome.new_version = read_firmware_version(back->device, log, 1.4, services_.serial, clock);
      if (outcome.new_version) {
        log(QStringLiteral("\u2705 Update complete. New firmware: %1").arg(*outcome.new_version));
        reporter_.version_read(outcome.new_version);
      } else {
        log(QStringLiteral("Update complete. (Could not read new version)"));
      }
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
