#pragma once

#include <QString>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "clock.h"
#include "dialogs.h"
#include "drive_platform.h"
#include "ports.h"
#include "serial_port.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTextEdit;
class Ui_Form;

namespace ovu {

// What the window reaches the outside world through; tests swap each one.
struct UpdaterServices {
  SerialFacility& serial = system_serial();
  DrivePlatform& drive = system_drive_platform();
  Clock& clock = system_clock();
  Dialogs& dialogs = system_dialogs();
};

// The device description shown in the confirm dialog, one item a line.
QString _format_device_details(const PortInfo& sel, const QString& port_path,
                               const std::map<VidPid, QString>& expected_map);

class Updater : public QWidget {
  Q_OBJECT

 public:
  explicit Updater(const UpdaterServices& services = {});
  ~Updater() override;

  // True when listing the serial ports failed while the window was built.
  bool startup_failed() const { return startup_failed_; }

  void log(const QString& msg);
  std::optional<QString> current_port_path() const;
  void refresh_ports(bool auto_show_version = false);
  void on_port_changed(int idx);
  void show_version_for_port(const std::optional<QString>& port_path);
  void pick_uf2();
  std::optional<PortInfo> find_returned_device(int attempts = 40, double interval = 0.5);
  void on_upload();

  const std::vector<PortInfo>& ports() const { return _ports; }
  const std::optional<QString>& uf2_path() const { return _uf2_path; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void on_refresh_clicked();
  void report_enumeration_failure(const std::exception& error);
  bool check_firmware_file(const QString& path);
  void run_update(const QString& port_path, const QString& firmware);

  UpdaterServices services_;
  std::unique_ptr<Ui_Form> ui;

 public:
  QComboBox* deviceBox;
  QPushButton* refreshBtn;
  QLabel* versionLabel;
  QLabel* uf2Label;
  QPushButton* pickBtn;
  QPushButton* uploadBtn;
  QTextEdit* logView;

 private:
  std::vector<PortInfo> _ports;
  std::optional<QString> _uf2_path;
  bool startup_failed_ = false;
  bool busy_ = false;
};

// A tooltip that shows `text` literally, even when it looks like markup.
QString literal_tooltip(const QString& text);

}  // namespace ovu
