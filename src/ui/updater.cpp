#include "updater.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <array>

#include "commands.h"
#include "text.h"
#include "uf2_drive.h"
#include "uf2_file.h"
#include "ui_main_ui.h"

namespace ovu {
namespace {

const QString kNoVersion = QStringLiteral("Device firmware: \u2014");
constexpr int kDriveWaitS = 16;
constexpr double kPauseAfterCopyS = 2.0;

QString hex4(std::optional<std::uint16_t> value) {
  return QStringLiteral("%1").arg(value.value_or(0), 4, 16, QLatin1Char('0')).toUpper();
}

QString version_text(const std::optional<QString>& version) {
  return version ? QStringLiteral("Device firmware: %1").arg(*version)
                 : QStringLiteral("Device firmware: (unknown)");
}

}  // namespace

QString literal_tooltip(const QString& text) {
  if (!Qt::mightBeRichText(text)) {
    return text;
  }
  // Qt would render this as markup: escape it and keep its spacing.
  return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped());
}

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

Updater::Updater(const UpdaterServices& services)
    : QWidget(nullptr), services_(services), ui(std::make_unique<Ui_Form>()) {
  ui->setupUi(this);
  deviceBox = ui->deviceBox;
  refreshBtn = ui->refreshBtn;
  versionLabel = ui->versionLabel;
  uf2Label = ui->uf2Label;
  pickBtn = ui->pickBtn;
  uploadBtn = ui->uploadBtn;
  logView = ui->logView;
  // Device strings and file names reach these labels: never read them as markup.
  versionLabel->setTextFormat(Qt::PlainText);
  uf2Label->setTextFormat(Qt::PlainText);

  connect(refreshBtn, &QPushButton::clicked, this, &Updater::on_refresh_clicked);
  connect(pickBtn, &QPushButton::clicked, this, &Updater::pick_uf2);
  connect(uploadBtn, &QPushButton::clicked, this, &Updater::on_upload);
  connect(deviceBox, &QComboBox::currentIndexChanged, this, &Updater::on_port_changed);

  uf2Label->setText(QStringLiteral("2 - Select a .UF2 Firmware File: No UF2 selected"));
  uploadBtn->setEnabled(false);

  try {
    refresh_ports(true);
  } catch (const std::exception& error) {
    startup_failed_ = true;
    report_enumeration_failure(error);
  }
}

Updater::~Updater() = default;

void Updater::log(const QString& msg) {
  // Inserted as plain text: log lines carry file names and device strings.
  QTextCursor cursor(logView->document());
  cursor.movePosition(QTextCursor::End);
  if (!logView->document()->isEmpty()) {
    cursor.insertBlock();
  }
  cursor.insertText(msg);
  logView->setTextCursor(cursor);
  logView->ensureCursorVisible();
  QCoreApplication::processEvents();
}

std::optional<QString> Updater::current_port_path() const {
  const QVariant data = deviceBox->currentData();
  if (deviceBox->currentIndex() < 0 || !data.isValid() || data.toString().isEmpty()) {
    return std::nullopt;
  }
  return data.toString();
}

void Updater::refresh_ports(bool auto_show_version) {
  deviceBox->clear();
  _ports = list_ports_all(services_.serial);
  if (_ports.empty()) {
    deviceBox->addItem(QStringLiteral("\u2014 no serial devices found \u2014"));
    versionLabel->setText(kNoVersion);
    return;
  }
  for (const PortInfo& port : _ports) {
    deviceBox->addItem(port.friendly, port.device);
    if (port.vid && port.pid) {
      const QString tip =
          QStringLiteral("%1  [VID:PID %2:%3]  %4 \u2014 %5")
              .arg(port.device, hex4(port.vid), hex4(port.pid), port.product, port.manufacturer);
      deviceBox->setItemData(deviceBox->count() - 1, literal_tooltip(tip), Qt::ToolTipRole);
    }
  }
  if (auto_show_version) {
    QTimer::singleShot(60, this, [this] { show_version_for_port(current_port_path()); });
  }
}

void Updater::on_refresh_clicked() {
  try {
    refresh_ports(false);
  } catch (const std::exception& error) {
    // Keep the window usable: an empty, consistent list.
    _ports.clear();
    deviceBox->clear();
    deviceBox->addItem(QStringLiteral("\u2014 no serial devices found \u2014"));
    versionLabel->setText(kNoVersion);
    report_enumeration_failure(error);
  }
}

void Updater::report_enumeration_failure(const std::exception& error) {
  services_.dialogs.message(
      this, Dialogs::Kind::Critical, QStringLiteral("Serial ports unavailable"),
      QStringLiteral("Could not list the serial ports: %1").arg(QString::fromUtf8(error.what())));
}

void Updater::on_port_changed(int /*idx*/) {
  show_version_for_port(current_port_path());
}

void Updater::show_version_for_port(const std::optional<QString>& port_path) {
  if (!port_path) {
    versionLabel->setText(kNoVersion);
    return;
  }
  versionLabel->setText(QStringLiteral("Firmware: (reading\u2026)"));
  const auto version =
      read_firmware_version(*port_path, {}, 1.4, services_.serial, services_.clock);
  versionLabel->setText(version_text(version));
}

void Updater::pick_uf2() {
  const auto path = services_.dialogs.open_file(this, QStringLiteral("Choose UF2 file"),
                                                QStringLiteral("UF2 files (*.uf2)"));
  if (!path) {
    return;
  }
  _uf2_path = *path;
  uf2Label->setText(QStringLiteral("2 - You Have Selected: %1").arg(QFileInfo(*path).fileName()));
  uf2Label->setToolTip(literal_tooltip(QDir::toNativeSeparators(*path)));
  uploadBtn->setEnabled(true);
}

std::optional<PortInfo> Updater::find_returned_device(int attempts, double interval) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::vector<PortInfo> ports = list_ports_all(services_.serial);
    const auto it = std::find_if(ports.begin(), ports.end(),
                                 [](const PortInfo& port) { return port.likely_match; });
    if (it != ports.end()) {
      return *it;
    }
    services_.clock.sleep_s(interval);
  }
  return std::nullopt;
}

void Updater::closeEvent(QCloseEvent* event) {
  if (busy_) {
    event->ignore();
    log(QStringLiteral(
        "The update is still running; the window can be closed when it has finished."));
    return;
  }
  QWidget::closeEvent(event);
}

bool Updater::check_firmware_file(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  const auto invalid = [&](const QString& text) {
    services_.dialogs.message(this, Dialogs::Kind::Warning, QStringLiteral("Invalid UF2"), text);
    return false;
  };
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return invalid(QStringLiteral("Could not read %1: %2").arg(name, file.errorString()));
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    return invalid(QStringLiteral("Could not read %1: %2").arg(name, file.errorString()));
  }
  switch (check_uf2_image(std::string_view(bytes.constData(), std::size_t(bytes.size())))) {
    case Uf2Verdict::not_uf2:
      return invalid(QStringLiteral("%1 is not a UF2 firmware file.").arg(name));
    case Uf2Verdict::no_known_family:
      return services_.dialogs.ask(
          this, QStringLiteral("Unexpected UF2 family"),
          QStringLiteral("%1 does not contain firmware for RP2040 or RP2350 boards. "
                         "Upload it anyway?")
              .arg(name),
          Qt::PlainText, false);
    case Uf2Verdict::ok:
      break;
  }
  return true;
}

void Updater::on_upload() {
  if (busy_) {
    return;
  }
  const auto warn = [this](const QString& title, const QString& text) {
    services_.dialogs.message(this, Dialogs::Kind::Warning, title, text);
  };
  const auto port_path = current_port_path();
  if (!port_path) {
    warn(QStringLiteral("No device"), QStringLiteral("Select a serial device first."));
    return;
  }
  if (!_uf2_path || !QFileInfo(*_uf2_path).isFile()) {
    warn(QStringLiteral("No UF2"), QStringLiteral("Select a .uf2 file first."));
    return;
  }
  const auto sel = std::find_if(_ports.begin(), _ports.end(),
                                [&](const PortInfo& port) { return port.device == *port_path; });
  if (sel == _ports.end()) {
    warn(QStringLiteral("No device"), QStringLiteral("Select a serial device first."));
    return;
  }
  const QString firmware = *_uf2_path;
  if (!check_firmware_file(firmware)) {
    return;
  }

  // Outside text (device strings, the file name) goes in escaped: shown, not interpreted.
  const QString details = _format_device_details(*sel, *port_path, EXPECTED_VID_PID);
  const QString text =
      QStringLiteral(
          "<p>You are about to update:</p><pre>%1</pre><p>Using the firmware file:</p><pre>%2</pre>"
          "<p><b>Note:</b> On Windows, File Explorer may open briefly while the updater mounts "
          "the device as a drive to copy the firmware. This is normal and requires no action. "
          "The window will close automatically when the update is finished.</p>")
          .arg(details.toHtmlEscaped(), QDir::toNativeSeparators(firmware).toHtmlEscaped());
  if (!services_.dialogs.ask(this, QStringLiteral("Confirm update"), text, Qt::RichText, true)) {
    return;
  }

  // The log pumps events: keep the controls still until the update has ended.
  const std::array<QWidget*, 4> controls{deviceBox, refreshBtn, pickBtn, uploadBtn};
  std::array<bool, 4> enabled{};
  for (std::size_t i = 0; i < controls.size(); ++i) {
    enabled[i] = controls[i]->isEnabled();
    controls[i]->setEnabled(false);
  }
  busy_ = true;
  struct Restore {
    Updater& self;
    const std::array<QWidget*, 4>& controls;
    const std::array<bool, 4>& enabled;
    ~Restore() {
      self.busy_ = false;
      for (std::size_t i = 0; i < controls.size(); ++i) {
        controls[i]->setEnabled(enabled[i]);
      }
    }
  } restore{*this, controls, enabled};

  run_update(*port_path, firmware);
}

void Updater::run_update(const QString& port_path, const QString& firmware) {
  const LogFn log_fn = [this](const QString& line) { log(line); };
  const DriveLogFn drive_log = [this](const std::string& line) {
    log(QString::fromStdString(line));
  };
  try {
    log(QStringLiteral("Reading current firmware version\u2026"));
    const auto old_version =
        read_firmware_version(port_path, log_fn, 1.4, services_.serial, services_.clock);
    log(old_version ? QStringLiteral("Current firmware: %1").arg(*old_version)
                    : QStringLiteral("Current firmware version unknown."));
    versionLabel->setText(version_text(old_version));

    log(QStringLiteral("Trying 1200-baud touch on %1 \u2026").arg(port_path));
    touch_1200_baud(port_path, log_fn, services_.serial, services_.clock);

    log(QStringLiteral("Waiting for UF2 drive to appear \u2026"));
    const auto mount = wait_for_uf2_drive(kDriveWaitS, drive_log, services_.drive, services_.clock);
    if (!mount) {
      services_.dialogs.message(
          this, Dialogs::Kind::Critical, QStringLiteral("UF2 drive not found"),
          QStringLiteral("The UF2 mass-storage drive was not detected.\n"
                         "If auto-mount is disabled, mount it manually and retry.\n"
                         "Tip: You can also hold BOOT while plugging in to force BOOTSEL."));
      return;
    }

    try {
      log(QStringLiteral("Copying %1 to %2 \u2026")
              .arg(QFileInfo(firmware).fileName(), QString::fromStdString(*mount)));
      copy_uf2_to_mount(*mount, firmware.toStdString(), drive_log, services_.drive);
    } catch (const std::exception& error) {
      services_.dialogs.message(
          this, Dialogs::Kind::Critical, QStringLiteral("Copy failed"),
          QStringLiteral("Failed to copy UF2: %1").arg(QString::fromUtf8(error.what())));
      return;
    }

    log(QStringLiteral("Waiting for device to reboot into application mode\u2026"));
    services_.clock.sleep_s(kPauseAfterCopyS);

    if (const auto back = find_returned_device()) {
      log(QStringLiteral("Device reconnected on: %1  [%2:%3]")
              .arg(back->device, hex4(back->vid), hex4(back->pid)));
      log(QStringLiteral("Reading new firmware version\u2026"));
      const auto new_version =
          read_firmware_version(back->device, log_fn, 1.4, services_.serial, services_.clock);
      if (new_version) {
        log(QStringLiteral("\u2705 Update complete. New firmware: %1").arg(*new_version));
        versionLabel->setText(version_text(new_version));
      } else {
        log(QStringLiteral("Update complete. (Could not read new version)"));
      }
    } else {
      log(QStringLiteral("Update complete. (Device did not re-enumerate in time)"));
    }
  } catch (const std::exception& error) {
    const QString what = QString::fromUtf8(error.what());
    log(QStringLiteral("Update stopped: %1").arg(what));
    services_.dialogs.message(this, Dialogs::Kind::Critical, QStringLiteral("Update failed"),
                              QStringLiteral("The update stopped: %1").arg(what));
    return;
  }
  services_.dialogs.message(this, Dialogs::Kind::Information, QStringLiteral("Success"),
                            QStringLiteral("Firmware uploaded successfully."));
}

}  // namespace ovu
