#include "update/update_job.h"

#include <QFileInfo>
#include <algorithm>
#include <exception>
#include <functional>
#include <span>

#include "device/board_lock.h"
#include "device/commands.h"
#include "device/text.h"
#include "drive/uf2_drive.h"
#include "firmware/binary_info.h"
#include "firmware/chips.h"
#include "update/board_flash.h"
#include "update/flash_writer.h"
#include "update/usb_writer.h"

namespace ovu {
namespace {

// Progress runs over seven steps of equal weight; the flash moves through
// its step byte by byte.
constexpr int kStepUnits = 100;
enum Stage {
  at_read_old,
  at_touch,
  at_drive_wait,
  at_copy,
  at_pause,
  at_search,
  at_read_new,
  at_end
};
constexpr int kMaximum = at_end * kStepUnits;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Thrown from the job's sleeps when a stop was asked for. Not a
// std::exception, so the device commands (which turn every failure into a
// log line) let it through; their ports close on the way out.
class UpdateJob::Stopped {};

// How the update ends, before it is told: what went wrong and its text.
struct UpdateJob::Ending {
  enum class Why {
    done,
    no_permission,
    port_busy,
    several_drives,
    drive_not_found,
    not_mounted,
    wrong_firmware,
    copy_failed,
    verify_failed,
    usb_unavailable,
    backup_failed,
    differs,
    failed,
  };
  Why why = Why::done;
  QString text;
};

// What the steps learn as they go.
struct UpdateJob::Session {
  Session(const UpdateRequest& r, Clock& c) : request(r), clock(c) {}
  const UpdateRequest& request;
  Clock& clock;  // the job's, which a stop request interrupts
  ImageFacts facts;
  // Before the touch: the drives there already, the other ports, and
  // whether the board's own port was listed at all.
  std::vector<std::string> drives_before;
  ReturnHints hints;
  bool port_listed = true;
  // The board has left its application: its port was gone, or its drive
  // appeared. Without that, nothing that answers afterwards is "updated".
  bool left = false;
  bool touch_begun = false;
  bool copied = false;
  // Bootloader block devices that were there, unmounted, before the touch.
  std::vector<std::string> unmounted_before;
  // When each unmounted bootloader device was first seen.
  std::vector<std::pair<std::string, double>> unmounted_since;
  std::optional<MountResult> own_mount;
  // Boot ROMs on USB before the touch, by location; the board's, once found.
  std::vector<std::string> roms_before;
  std::optional<BootRom> rom;
  bool bootsel_asked = false;
  std::vector<std::unique_ptr<BoardLock>> locks;
  std::string mount;
  std::optional<Chip> chip;
  FlashResult flashed;
  std::optional<QString> old_version;
  bool backed_up = false;
  std::optional<PortInfo> back;
  UpdateOutcome outcome;
};

namespace {

// The job's clock: the services' clock, with a way out of every wait
// except while the firmware is being written.
class StoppableClock final : public Clock {
 public:
  StoppableClock(Clock& inner, const std::atomic<bool>& stop, const std::atomic<bool>& flashing,
                 std::function<void()> stopped)
      : _inner(inner), _stop(stop), _flashing(flashing), _stopped(std::move(stopped)) {}
  double now_s() override { return _inner.now_s(); }
  void sleep_s(double seconds) override {
    if (_stop && !_flashing) {
      _stopped();
    }
    _inner.sleep_s(seconds);
  }

 private:
  Clock& _inner;
  const std::atomic<bool>& _stop;
  const std::atomic<bool>& _flashing;
  std::function<void()> _stopped;
};

Notice copy_failed_notice(const QString& error) {
  return {Notice::Kind::critical, QStringLiteral("Copy failed"),
          QStringLiteral("Failed to copy UF2: %1").arg(error)};
}

}  // namespace

UpdateJob::UpdateJob(const UpdateServices& services, UpdateReporter& reporter)
    : _services(services), _reporter(reporter) {}

UpdateJob::~UpdateJob() = default;

void UpdateJob::step(int index, const QString& text) {
  _reporter.progress({index * kStepUnits, kMaximum, text});
}

void UpdateJob::log(const QString& line) {
  _reporter.log(line);
}

UpdateJob::Return UpdateJob::find_returned_device(const ReturnHints& hints, int attempts,
                                                  double interval) {
  return find_returned_device(hints, attempts, interval, _services.clock);
}

UpdateJob::Return UpdateJob::find_returned_device(const ReturnHints& hints, int attempts,
                                                  double interval, Clock& clock) {
  const QString& serial = hints.serial_number;
  std::vector<PortInfo> candidates;
  std::vector<PortInfo> fresh;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::vector<PortInfo> ports;
    try {
      ports = list_ports_all(_services.serial);
    } catch (const std::exception&) {
      // The bus is busy re-enumerating: this attempt simply found nothing.
    }
    candidates.clear();
    fresh.clear();
    for (const PortInfo& port : ports) {
      // A board with another serial number is never this one.
      if (!port.likely_match || (hints.other_serial_is_other_board && !serial.isEmpty() &&
                                 !port.serial_number.isEmpty() && port.serial_number != serial)) {
        continue;
      }
      if (!serial.isEmpty() && port.serial_number == serial) {
        return {port, false};
      }
      // Back on the same USB port: this board, whatever else came back.
      if (!hints.usb_path.empty() &&
          usb_path_of_serial_port(port.device.toStdString(), _services.sysfs) == hints.usb_path) {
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
    clock.sleep_s(interval);
  }
  // Nothing told them apart in time: the only candidate left, as ever.
  if (fresh.empty() && candidates.size() == 1) {
    return {candidates.front(), false};
  }
  return {std::nullopt, !candidates.empty()};
}

// Held for the whole update: by port and by serial number, since another
// copy may have named the same board either way.
UpdateJob::Next UpdateJob::lock_board(Session& s) {
  if (_services.lock_dir.empty()) {
    return {};
  }
  const UpdateTarget& target = s.request.target;
  const QString name = target.has_port() ? target.port.device
                       : target.bootloader.mount.empty()
                           ? QString::fromStdString(target.bootloader.usb_path)
                           : QString::fromStdString(target.bootloader.mount);
  std::vector<std::string> keys{name.toStdString()};
  if (!target.serial_number().trimmed().isEmpty()) {
    keys.push_back(target.serial_number().trimmed().toStdString());
  }
  for (const std::string& key : keys) {
    BoardLockAttempt attempt = acquire_board_lock(key, _services.lock_dir);
    if (attempt.holder_pid) {
      const QString text = board_in_use_text(name, *attempt.holder_pid);
      log(QStringLiteral("Update stopped: %1").arg(text));
      return Ending{Ending::Why::port_busy, text};
    }
    if (attempt.lock) {
      s.locks.push_back(std::move(attempt.lock));
    }
    // No lock to be had at all (a read-only folder): go on, as before locks.
  }
  return {};
}

UpdateJob::Next UpdateJob::read_old_version(Session& s) {
  const UpdateTarget& target = s.request.target;
  if (!target.has_port()) {
    log(QStringLiteral("The board is already in its bootloader."));
    s.left = true;
    return {};
  }
  step(at_read_old, QStringLiteral("Reading the current firmware version"));
  log(QStringLiteral("Reading current firmware version\u2026"));
  const VersionRead read = read_version(
      target.port.device, [this](const QString& line) { log(line); }, VERSION_WINDOW_S,
      _services.serial, s.clock);
  if (read.access) {
    // The touch would fail the same way, and no drive would come of it.
    log(QStringLiteral("Update stopped: %1").arg(read.access->text));
    return Ending{read.access->kind == OpenFailure::busy ? Ending::Why::port_busy
                                                         : Ending::Why::no_permission,
                  read.access->text};
  }
  s.old_version = read.version;
  log(read.version ? QStringLiteral("Current firmware: %1").arg(*read.version)
                   : QStringLiteral("Current firmware version unknown."));
  _reporter.version_read(read.version);
  return {};
}

// What is there before the touch, to tell the board's own drive, boot ROM
// and port from other boards'.
void UpdateJob::note_before_touch(Session& s) {
  const UpdateTarget& target = s.request.target;
  s.drives_before = find_uf2_mounts(_services.drive);
  s.hints.serial_number = target.serial_number().trimmed();
  s.hints.usb_path = target.usb_path;
  s.hints.other_serial_is_other_board = target.has_port();
  if (s.hints.usb_path.empty() && target.has_port()) {
    s.hints.usb_path =
        usb_path_of_serial_port(target.port.device.toStdString(), _services.sysfs).value_or("");
  }
  if (_services.usb != nullptr && s.request.via != FlashVia::drive) {
    for (const BootRom& rom : list_boot_roms(*_services.usb)) {
      if (rom.location != target.bootloader.usb_path) {
        s.roms_before.push_back(rom.location);
      }
    }
  }
  if (_services.mounter != nullptr) {
    try {
      for (const BootloaderDevice& device :
           bootloader_block_devices(_services.drive, _services.sysfs)) {
        if (!device.mountpoint && device.device != target.bootloader.device) {
          s.unmounted_before.push_back(device.device);
        }
      }
    } catch (const std::exception&) {
      // Then none counts as there before: only the board's own is mounted.
    }
  }
  try {
    s.port_listed = !target.has_port();
    for (const PortInfo& port : list_ports_all(_services.serial)) {
      if (target.has_port() && port.device == target.port.device) {
        s.port_listed = true;
      } else {
        s.hints.others_before.push_back(port.device);
      }
    }
  } catch (const std::exception&) {
    // Unknown, so taken as listed: only a drive that appears will do. The
    // board is still found by its serial number when it comes back.
    s.port_listed = true;
  }
}

UpdateJob::Next UpdateJob::touch(Session& s) {
  const UpdateTarget& target = s.request.target;
  note_before_touch(s);
  if (!target.has_port()) {
    return {};
  }
  step(at_touch, QStringLiteral("Rebooting the device into its bootloader"));
  // A port no longer listed is a board put into its bootloader by hand.
  s.left = !s.port_listed;
  s.touch_begun = true;
  const QString& port_path = target.port.device;
  log(QStringLiteral("Trying 1200-baud touch on %1 \u2026").arg(port_path));
  touch_1200_baud(
      port_path, [this](const QString& line) { log(line); }, _services.serial, s.clock);
  return {};
}

std::optional<std::string> UpdateJob::usb_path_of_mount(const std::string& mount) {
  try {
    for (const Partition& partition : _services.drive.partitions()) {
      if (join_mount_path(partition.mountpoint, "", _services.drive) == mount) {
        return usb_path_of_block_device(partition.device, _services.sysfs);
      }
    }
  } catch (const std::exception&) {
    // Unknown, as on systems that do not say.
  }
  return std::nullopt;
}

// One look at the drives: the board's own, if it is there.
std::optional<std::string> UpdateJob::pick_drive(Session& s, bool already,
                                                 std::vector<std::string>& still) {
  const UpdateTarget& target = s.request.target;
  const std::string& usb_path = s.hints.usb_path;
  still.clear();
  std::optional<std::string> fresh;
  for (const std::string& mount : find_uf2_mounts(_services.drive)) {
    if (!target.has_port() && mount == target.bootloader.mount) {
      return mount;  // the bootloader the user picked
    }
    const bool was_there = contains(s.drives_before, mount);
    // The board's USB port tells its drive from any other board's.
    const auto path = usb_path.empty() ? std::nullopt : usb_path_of_mount(mount);
    if (path && *path == usb_path && (already || !was_there)) {
      s.left = true;
      return mount;
    }
    if (path) {
      continue;  // on another USB port: another board's
    }
    if (was_there) {
      still.push_back(mount);
    } else if (!fresh) {
      fresh = mount;  // appeared since the touch: the board's own
    }
  }
  if (fresh) {
    s.left = true;
    return fresh;
  }
  if (already && target.has_port() && still.size() == 1) {
    return still.front();
  }
  return std::nullopt;
}

UpdateJob::Next UpdateJob::find_bootloader(Session& s) {
  step(at_drive_wait, QStringLiteral("Waiting for the UF2 drive"));
  if (s.request.target.has_port()) {
    log(QStringLiteral("Waiting for UF2 drive to appear \u2026"));
  }
  const bool want_usb = _services.usb != nullptr && s.request.via != FlashVia::drive;
  return wait_for_drive(s, s.clock.now_s(), want_usb);
}

// Polls until the board's bootloader shows: on USB (when wanted), as its
// drive, or as a block device that nothing mounts.
UpdateJob::Next UpdateJob::wait_for_drive(Session& s, double start, bool want_usb) {
  const UpdateTarget& target = s.request.target;
  const bool usb_only = s.request.via == FlashVia::usb;
  Clock& clock = s.clock;
  // Only a board known to be in its bootloader may take a drive that was
  // there before; after a touch, only a drive that appeared since will do.
  const bool already = !target.has_port() || !s.port_listed;
  std::vector<std::string> still;  // drives of before that are still there
  std::optional<std::string> chosen;
  std::optional<BootloaderDevice> unmounted;
  while (clock.now_s() - start < DRIVE_WAIT_S) {
    if (want_usb && (s.rom = board_boot_rom(s))) {
      s.left = true;
      return {};
    }
    if (!usb_only) {
      chosen = pick_drive(s, already, still);
      if (chosen) {
        break;
      }
      unmounted = unmounted_bootloader(s);
      if (unmounted && clock.now_s() - first_seen(s, unmounted->device) >= MOUNT_AFTER_S) {
        return mount_drive(s, *unmounted);
      }
    }
    if (clock.now_s() - start >= MOUNT_AFTER_S && !unmounted) {
      ask_for_bootsel(s);
    }
    clock.sleep_s(DRIVE_POLL_S);
  }
  if (usb_only) {
    return Ending{Ending::Why::usb_unavailable,
                  QStringLiteral("the board's boot ROM did not appear on USB")};
  }
  if (!chosen) {
    if (unmounted) {
      // There, but never mounted by anyone in all that time.
      return mount_drive(s, *unmounted);
    }
    if (already && still.size() > 1) {
      const QString text = QStringLiteral(
          "More than one UF2 drive is present; unplug the boards you do not want to update.");
      log(QStringLiteral("Update stopped: %1").arg(text));
      return Ending{Ending::Why::several_drives, text};
    }
    return Ending{Ending::Why::drive_not_found, {}};
  }
  s.mount = *chosen;
  log(QStringLiteral("UF2 drive found at: %1").arg(QString::fromStdString(s.mount)));
  return {};
}

// The board's boot ROM on USB: at its USB port where that is known, else
// the one boot ROM that appeared since the touch.
std::optional<BootRom> UpdateJob::board_boot_rom(Session& s) {
  const UpdateTarget& target = s.request.target;
  const std::string& usb_path = s.hints.usb_path;
  std::optional<BootRom> fresh;
  int fresh_count = 0;
  for (BootRom& rom : list_boot_roms(*_services.usb)) {
    if (!usb_path.empty()) {
      if (rom.location == usb_path) {
        return rom;
      }
      continue;
    }
    if (!target.has_port()) {
      continue;  // a drive's bootloader, not known to be on USB
    }
    if (!contains(s.roms_before, rom.location)) {
      fresh = std::move(rom);
      ++fresh_count;
    }
  }
  if (fresh_count == 1) {
    return fresh;
  }
  return std::nullopt;
}

// The firmware ignored the touch: boards built with the SDK's USB serial
// support can also be asked over USB.
void UpdateJob::ask_for_bootsel(Session& s) {
  const UpdateTarget& target = s.request.target;
  if (s.bootsel_asked || _services.usb == nullptr || !target.has_port() || !s.port_listed) {
    return;
  }
  s.bootsel_asked = true;
  const std::string serial = target.port.serial_number.toStdString();
  for (const ResetInterface& board : list_reset_interfaces(*_services.usb)) {
    const bool same_port = !s.hints.usb_path.empty() && board.location == s.hints.usb_path;
    const bool same_serial = !serial.empty() && board.serial == serial;
    if (same_port || same_serial) {
      log(
          QStringLiteral("The board did not answer the 1200-baud touch; asking it over USB to "
                         "enter its bootloader \u2026"));
      request_bootsel(*_services.usb, board);
      return;
    }
  }
}

double UpdateJob::first_seen(Session& s, const std::string& device) {
  for (const auto& [name, since] : s.unmounted_since) {
    if (name == device) {
      return since;
    }
  }
  s.unmounted_since.emplace_back(device, s.clock.now_s());
  return s.clock.now_s();
}

// A bootloader block device nothing has mounted that is the board's: the
// selected one, or one that appeared since the touch (on the board's USB
// port, where that is known).
std::optional<BootloaderDevice> UpdateJob::unmounted_bootloader(Session& s) {
  if (_services.mounter == nullptr) {
    return std::nullopt;
  }
  const UpdateTarget& target = s.request.target;
  std::vector<BootloaderDevice> devices;
  try {
    devices = bootloader_block_devices(_services.drive, _services.sysfs);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<BootloaderDevice> found;
  for (const BootloaderDevice& device : devices) {
    if (device.mountpoint) {
      continue;
    }
    if (!target.has_port() && !target.bootloader.device.empty()) {
      if (device.device == target.bootloader.device) {
        return device;
      }
      continue;
    }
    if (contains(s.unmounted_before, device.device)) {
      continue;
    }
    const std::string& usb_path = s.hints.usb_path;
    if (!usb_path.empty() && device.usb_path == usb_path) {
      return device;
    }
    if ((usb_path.empty() || !device.usb_path) && !found) {
      found = device;
    }
  }
  return found;
}

UpdateJob::Next UpdateJob::mount_drive(Session& s, const BootloaderDevice& device) {
  const MountResult mounted = _services.mounter->mount(device.device);
  if (!mounted.mounted()) {
    const QString name = QString::fromStdString(device.device);
    const QString text =
        QStringLiteral(
            "The board is in its bootloader (%1), but its drive is not mounted and could not be "
            "mounted: %2.\nMount it, for example with: udisksctl mount -b %1\nThen try again.")
            .arg(name, QString::fromStdString(mounted.failure));
    log(QStringLiteral("Update stopped: %1").arg(text.section(QLatin1Char('\n'), 0, 0)));
    return Ending{Ending::Why::not_mounted, text};
  }
  if (mounted.how == MountHow::own) {
    s.own_mount = mounted;
  }
  s.left = true;
  s.mount = *mounted.mount_path;
  log(QStringLiteral("Mounted %1 at %2.")
          .arg(QString::fromStdString(device.device), QString::fromStdString(s.mount)));
  log(QStringLiteral("UF2 drive found at: %1").arg(QString::fromStdString(s.mount)));
  return {};
}

UpdateJob::Next UpdateJob::check_chip(Session& s) {
  // The bootloader skips blocks of other chips: copying such an image
  // would leave the board in its bootloader, flashed with nothing.
  if (s.rom) {
    s.chip = s.rom->chip;  // from the boot ROM's USB product ID
  } else {
    const auto info = _services.drive.read_text_file(
        join_mount_path(s.mount, "INFO_UF2.TXT", _services.drive), INFO_UF2_MAX_BYTES);
    s.chip = info ? parse_info_uf2(*info).chip : std::nullopt;
  }
  if (!s.chip) {
    return {};
  }
  const auto& families = s.facts.families;
  const bool takes = std::any_of(families.begin(), families.end(), [&](std::uint32_t family) {
    return bootloader_takes(*s.chip, family);
  });
  if (takes) {
    return {};
  }
  const std::string chips = chips_text(chips_for_families(families));
  const QString text =
      QStringLiteral("%1 is for %2, but the board's bootloader is %3. Nothing was copied.")
          .arg(QFileInfo(s.request.firmware_path).fileName(),
               chips.empty() ? QStringLiteral("another chip") : QString::fromStdString(chips),
               QString::fromStdString(chips_text({*s.chip})));
  log(QStringLiteral("Update stopped: %1").arg(text));
  return Ending{Ending::Why::wrong_firmware, text};
}

UpdateJob::Next UpdateJob::write_firmware(Session& s) {
  DriveCopyWriter drive_copy(_services.drive);
  std::optional<UsbFlashWriter> over_usb;
  if (s.rom) {
    over_usb.emplace(*_services.usb, *s.rom);
  } else if (_services.usb != nullptr && !usb_built_in() && s.request.via == FlashVia::automatic) {
    log(QStringLiteral("USB path not available: %1; using the drive.")
            .arg(QString::fromStdString(usb_error_text(UsbError::not_built))));
  }
  FlashWriter& writer = over_usb ? static_cast<FlashWriter&>(*over_usb) : drive_copy;
  if (s.request.backup_root && !over_usb && !s.outcome.backup) {
    log(QStringLiteral("No backup: the board's flash cannot be read through its drive."));
  } else if (s.request.backup_root && !s.backed_up) {
    if (Next ending = back_up(s)) {
      return ending;
    }
    if (!s.rom) {
      return copy_to_drive(s);  // the boot ROM could not be taken: the drive it is
    }
  }
  _copy_started = true;
  _flashing = true;
  const FlashInput input{s.request.firmware_path, s.request.firmware, s.mount};
  s.flashed = writer.write(
      input, [this](const QString& line) { log(line); },
      [this](std::uint64_t done, std::uint64_t total, const QString& text) {
        const auto share = total == 0 ? kStepUnits : int(done * kStepUnits / total);
        _reporter.progress({at_copy * kStepUnits + share, kMaximum, text, done, total});
      });
  _flashing = false;
  release_mount(s);
  if (!s.flashed.failure) {
    s.copied = true;
    _copy_finished = true;
    return {};
  }
  switch (*s.flashed.failure) {
    case FlashResult::Failure::copy_failed:
      return Ending{Ending::Why::copy_failed, s.flashed.text};
    case FlashResult::Failure::verify_failed:
      return Ending{Ending::Why::verify_failed, s.flashed.text};
    case FlashResult::Failure::unavailable:
      return copy_to_drive(s);
    case FlashResult::Failure::wrong_firmware:
      break;
  }
  return Ending{Ending::Why::wrong_firmware, s.flashed.text};
}

// Before the erase: what the write will replace, into the store. A boot ROM
// that cannot be taken at all leaves the drive (`s.rom` reset).
UpdateJob::Next UpdateJob::back_up(Session& s) {
  BackupPlace place;
  place.root = *s.request.backup_root;
  place.serial = s.request.target.serial_number().trimmed().toStdString();
  if (s.old_version) {
    place.old_version = s.old_version->toStdString();
  }
  const BoardReadResult done = back_up_before_write(
      *_services.usb, *s.rom, s.request.firmware, place, [this](const QString& line) { log(line); },
      [this](std::uint64_t done_bytes, std::uint64_t total, const QString& text) {
        const auto share = total == 0 ? kStepUnits : int(done_bytes * kStepUnits / total);
        _reporter.progress({at_copy * kStepUnits + share, kMaximum, text, done_bytes, total});
      });
  s.backed_up = true;
  if (done.unavailable) {
    s.flashed = {FlashResult::Failure::unavailable, done.text, std::nullopt};
    s.rom.reset();
    return {};
  }
  if (!done.ok) {
    log(QStringLiteral("Backup failed: %1").arg(done.text));
    return Ending{Ending::Why::backup_failed, done.text};
  }
  s.outcome.backup = done.file;
  return {};
}

// Save or compare: the flash read and the board rebooted into its firmware.
UpdateJob::Next UpdateJob::read_board(Session& s) {
  if (!s.rom) {
    return Ending{Ending::Why::usb_unavailable,
                  QStringLiteral("the board's flash cannot be read through its drive")};
  }
  const auto log_fn = [this](const QString& line) { log(line); };
  const auto progress_fn = [this](std::uint64_t done, std::uint64_t total, const QString& text) {
    const auto share = total == 0 ? kStepUnits : int(done * kStepUnits / total);
    _reporter.progress({at_copy * kStepUnits + share, kMaximum, text, done, total});
  };
  const bool save = s.request.operation == UpdateRequest::Operation::save;
  const BoardReadResult done =
      save ? save_board_flash(*_services.usb, *s.rom, s.request.save_to, log_fn, progress_fn)
           : compare_board_flash(*_services.usb, *s.rom, s.request.firmware,
                                 QFileInfo(s.request.firmware_path).fileName(), log_fn,
                                 progress_fn);
  if (!done.ok) {
    return Ending{Ending::Why::failed, done.text};
  }
  s.outcome.differs_at = done.differs_at;
  log(done.text);
  if (done.differs_at) {
    return Ending{Ending::Why::differs, done.text};
  }
  s.outcome.confirmed = true;
  s.outcome.notice = {Notice::Kind::information,
                      save ? QStringLiteral("Firmware saved") : QStringLiteral("Flash matches"),
                      done.text};
  return {};
}

// USB could not be used after all: nothing was written, so the drive it is.
UpdateJob::Next UpdateJob::copy_to_drive(Session& s) {
  if (s.request.via == FlashVia::usb) {
    return Ending{Ending::Why::usb_unavailable, s.flashed.text};
  }
  log(QStringLiteral("USB path not available: %1; using the drive.").arg(s.flashed.text));
  _copy_started = false;
  s.rom.reset();
  if (Next ending = wait_for_drive(s, s.clock.now_s(), false)) {
    return ending;
  }
  if (Next ending = check_chip(s)) {
    return ending;
  }
  return write_firmware(s);
}

UpdateJob::Next UpdateJob::wait_for_board(Session& s) {
  step(at_pause, QStringLiteral("Waiting for the device to restart"));
  log(QStringLiteral("Waiting for device to reboot into application mode\u2026"));
  s.clock.sleep_s(PAUSE_AFTER_COPY_S);

  step(at_search, QStringLiteral("Looking for the device"));
  const Return found = find_returned_device(s.hints, RETURN_ATTEMPTS, RETURN_INTERVAL_S, s.clock);
  if (const auto& back = found.port) {
    s.back = back;
    s.outcome.device_back = true;
    log(QStringLiteral("Device reconnected on: %1  [%2:%3]")
            .arg(back->device, hex4(back->vid), hex4(back->pid)));
    return read_new_version(s);
  }
  if (found.ambiguous) {
    log(
        QStringLiteral("Update complete. (More than one device came back; could not tell which "
                       "one was updated)"));
  } else if (s.flashed.last_sync_error) {
    // Nothing came back, and the drive never confirmed the last block.
    return Ending{Ending::Why::copy_failed, QString::fromStdString(*s.flashed.last_sync_error)};
  } else {
    log(QStringLiteral("Update complete. (Device did not re-enumerate in time)"));
  }
  return {};
}

UpdateJob::Next UpdateJob::read_new_version(Session& s) {
  step(at_read_new, QStringLiteral("Reading the new firmware version"));
  log(QStringLiteral("Reading new firmware version\u2026"));
  UpdateOutcome& outcome = s.outcome;
  outcome.new_version = read_version(
                            s.back->device, [this](const QString& line) { log(line); },
                            VERSION_WINDOW_S, _services.serial, s.clock)
                            .version;
  if (!outcome.new_version) {
    log(QStringLiteral("Update complete. (Could not read new version)"));
    return {};
  }
  _reporter.version_read(outcome.new_version);
  const auto& expected =
      s.facts.identity.version ? s.facts.identity.version : s.request.expected_version;
  if (expected && !same_version(outcome.new_version->toStdString(), *expected)) {
    const QString text = QStringLiteral("Update finished, but the device reports %1, not %2.")
                             .arg(*outcome.new_version, QString::fromStdString(*expected));
    log(text);
    outcome.notice = {Notice::Kind::warning, QStringLiteral("Update not confirmed"), text};
    return {};
  }
  // Only a board seen to leave and come back was updated.
  outcome.confirmed = s.left;
  log(QStringLiteral("\u2705 Update complete. New firmware: %1").arg(*outcome.new_version));
  return {};
}

UpdateOutcome UpdateJob::finish(Session& s, Ending ending) {
  UpdateOutcome& outcome = s.outcome;
  using End = UpdateOutcome::End;
  using Why = Ending::Why;
  outcome.error = ending.text;
  switch (ending.why) {
    case Why::done:
      step(at_end, QStringLiteral("Finished"));
      outcome.end = End::done;
      if (!outcome.notice) {
        outcome.notice = {Notice::Kind::information, QStringLiteral("Success"),
                          QStringLiteral("Firmware uploaded successfully.")};
      }
      break;
    case Why::no_permission:
    case Why::port_busy:
      outcome.end = End::no_access;
      outcome.notice = {Notice::Kind::critical,
                        ending.why == Why::port_busy
                            ? QStringLiteral("Serial port in use")
                            : QStringLiteral("No access to the serial port"),
                        ending.text};
      break;
    case Why::several_drives:
      outcome.end = End::stopped;
      outcome.notice = {Notice::Kind::critical, QStringLiteral("Several UF2 drives"), ending.text};
      break;
    case Why::drive_not_found:
      outcome.end = End::drive_not_found;
      outcome.notice = {Notice::Kind::critical, QStringLiteral("UF2 drive not found"),
                        QStringLiteral("The UF2 mass-storage drive was not detected.\n"
                                       "If auto-mount is disabled, mount it manually and retry.\n"
                                       "Tip: You can also hold BOOT while plugging in to force "
                                       "BOOTSEL.")};
      break;
    case Why::not_mounted:
      outcome.end = End::drive_not_found;
      outcome.notice = {Notice::Kind::critical, QStringLiteral("UF2 drive not mounted"),
                        ending.text};
      break;
    case Why::wrong_firmware:
      outcome.end = End::wrong_firmware;
      outcome.notice = {Notice::Kind::critical, QStringLiteral("Wrong firmware for this board"),
                        ending.text};
      break;
    case Why::copy_failed:
      outcome.end = End::copy_failed;
      outcome.notice = copy_failed_notice(ending.text);
      break;
    case Why::verify_failed:
      outcome.end = End::copy_failed;
      outcome.notice = {Notice::Kind::critical, QStringLiteral("Verify failed"), ending.text};
      break;
    case Why::usb_unavailable:
      outcome.end = End::drive_not_found;
      log(QStringLiteral("Update stopped: USB path not available: %1.").arg(ending.text));
      outcome.notice = {
          Notice::Kind::critical, QStringLiteral("USB path not available"),
          QStringLiteral("The firmware cannot be written over USB: %1.").arg(ending.text)};
      break;
    case Why::backup_failed:
      outcome.end = End::backup_failed;
      outcome.notice = {
          Notice::Kind::critical, QStringLiteral("Backup failed"),
          QStringLiteral("The board's firmware could not be backed up: %1.\nNothing was erased; "
                         "the board is still in its bootloader. Try again, or turn off \"Back Up "
                         "Before Writing\" to update without a backup.")
              .arg(ending.text)};
      break;
    case Why::differs:
      outcome.end = End::differs;
      outcome.notice = {Notice::Kind::warning, QStringLiteral("Flash differs"), ending.text};
      break;
    case Why::failed:
      outcome.end = End::stopped;
      log(QStringLiteral("Update stopped: %1").arg(ending.text));
      outcome.notice = {Notice::Kind::critical, QStringLiteral("Update failed"),
                        QStringLiteral("The update stopped: %1").arg(ending.text)};
      break;
  }
  return outcome;
}

void UpdateJob::release_mount(Session& s) {
  if (s.own_mount) {
    // Our own mount point goes with the drive, which the bootloader drops.
    _services.mounter->unmount(*s.own_mount);
    s.own_mount.reset();
  }
}

UpdateOutcome UpdateJob::run(const UpdateRequest& request) {
  StoppableClock clock(_services.clock, _stop_requested, _flashing, [] { throw Stopped(); });
  Session s(request, clock);
  UpdateOutcome outcome = run_steps(s);
  release_mount(s);
  return outcome;
}

UpdateOutcome UpdateJob::run_steps(Session& s) {
  const UpdateRequest& request = s.request;
  s.facts = read_image_facts(request.firmware);
  using StepFn = Next (UpdateJob::*)(Session&);
  static constexpr StepFn steps[] = {&UpdateJob::lock_board,    &UpdateJob::read_old_version,
                                     &UpdateJob::touch,         &UpdateJob::find_bootloader,
                                     &UpdateJob::check_chip,    &UpdateJob::write_firmware,
                                     &UpdateJob::wait_for_board};
  // Reading the board: no chip check of a file, no write, no wait for a new version.
  static constexpr StepFn read_steps[] = {&UpdateJob::lock_board, &UpdateJob::read_old_version,
                                          &UpdateJob::touch, &UpdateJob::find_bootloader,
                                          &UpdateJob::read_board};
  const bool reading = request.operation != UpdateRequest::Operation::write;
  const std::span<const StepFn> chosen = reading ? std::span<const StepFn>(read_steps)
                                                 : std::span<const StepFn>(steps);
  try {
    for (const StepFn step_fn : chosen) {
      if (_stop_requested) {
        throw Stopped();  // asked for between two steps
      }
      if (Next ending = (this->*step_fn)(s)) {
        return finish(s, *ending);
      }
    }
  } catch (const Stopped&) {
    s.outcome.stopped_by_request = true;
    if (s.copied) {
      log(QStringLiteral(
          "Stopped while waiting for the board to come back; the firmware was copied."));
      s.outcome.end = UpdateOutcome::End::done;
      return s.outcome;
    }
    log(s.touch_begun || !request.target.has_port()
            ? QStringLiteral(
                  "Update stopped; the board is waiting in its bootloader and nothing was copied.")
            : QStringLiteral("Update cancelled; nothing was copied."));
    s.outcome.end = UpdateOutcome::End::cancelled;
    return s.outcome;
  } catch (const std::exception& error) {
    return finish(s, {Ending::Why::failed, QString::fromUtf8(error.what())});
  }
  return finish(s, {});
}

}  // namespace ovu
