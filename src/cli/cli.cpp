#include "cli/cli.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <exception>
#include <vector>

#include "cli/terminal_text.h"
#include "device/commands.h"
#include "device/ports.h"
#include "firmware/binary_info.h"
#include "update/device_details.h"
#include "update/firmware_check.h"
#include "update/update_job.h"

namespace ovu {
namespace {

constexpr int BAR_WIDTH = 30;

// Log lines as the window's log has them; on a terminal, the copy as a bar
// redrawn in place.
class ConsoleReporter final : public UpdateReporter {
 public:
  ConsoleReporter(Console& console, bool quiet) : console_(console), quiet_(quiet) {}

  void log(const QString& line) override {
    if (!quiet_) {
      console_.out(line);
    }
  }
  void progress(const UpdateProgress& step) override {
    if (quiet_ || step.bytes_total == 0 || !console_.output_is_terminal()) {
      return;
    }
    const auto filled = int(step.bytes_done * BAR_WIDTH / step.bytes_total);
    const auto percent = int(step.bytes_done * 100 / step.bytes_total);
    console_.status(
        QStringLiteral("[%1%2] %3%  %4")
            .arg(QString(filled, QLatin1Char('#')), QString(BAR_WIDTH - filled, QLatin1Char('-')))
            .arg(percent, 3)
            .arg(step.text));
  }
  void version_read(const std::optional<QString>&) override {}

 private:
  Console& console_;
  bool quiet_;
};

void print_notice(Console& console, const Notice& notice, bool quiet) {
  if (notice.kind == Notice::Kind::information) {
    if (!quiet) {
      console.out(notice.text);
    }
    return;
  }
  const QStringList lines = notice.text.split(QLatin1Char('\n'));
  console.err(QStringLiteral("%1: %2").arg(notice.title, lines.constFirst()));
  for (qsizetype i = 1; i < lines.size(); ++i) {
    console.err(lines[i]);
  }
}

QJsonValue json_id(std::optional<std::uint16_t> id) {
  return id ? QJsonValue(int(*id)) : QJsonValue(QJsonValue::Null);
}

int list(const CliOptions& options, const CliServices& services) {
  std::vector<PortInfo> ports;
  try {
    ports = list_ports_all(services.serial);
  } catch (const std::exception& error) {
    services.console.err(
        QStringLiteral("Could not list the serial ports: %1").arg(QString::fromUtf8(error.what())));
    return EXIT_OTHER_ERROR;
  }
  if (options.json) {
    QJsonArray array;
    for (const PortInfo& port : ports) {
      array.append(QJsonObject{{QStringLiteral("device"), port.device},
                               {QStringLiteral("vid"), json_id(port.vid)},
                               {QStringLiteral("pid"), json_id(port.pid)},
                               {QStringLiteral("manufacturer"), port.manufacturer},
                               {QStringLiteral("product"), port.product},
                               {QStringLiteral("serial_number"), port.serial_number},
                               {QStringLiteral("label"), port.friendly},
                               {QStringLiteral("likely"), port.likely_match}});
    }
    services.console.out(json_escape_controls(
        QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact))));
    return EXIT_DONE;
  }
  for (const PortInfo& port : ports) {
    services.console.out(port.friendly);
  }
  if (ports.empty() && !options.quiet) {
    services.console.err(QStringLiteral("No serial ports found."));
  }
  return EXIT_DONE;
}

int read_version(const CliOptions& options, const CliServices& services) {
  QStringList lines;
  std::optional<PortAccessProblem> access;
  const auto version = read_firmware_version(
      options.port, [&](const QString& line) { lines << line; }, 1.4, services.serial,
      services.clock, &access);
  if (version) {
    services.console.out(*version);
    return EXIT_DONE;
  }
  if (access) {
    services.console.err(access->text);
    return EXIT_NO_DEVICE;
  }
  for (const QString& line : lines) {
    if (line.startsWith(QStringLiteral("Version read failed: "))) {
      services.console.err(line);
      return EXIT_NO_DEVICE;
    }
  }
  services.console.err(QStringLiteral("%1 reported no firmware version.").arg(options.port));
  return EXIT_UNCONFIRMED;
}

enum class Answer { yes, no, cannot_ask };

Answer confirm(const CliOptions& options, Console& console, const QString& question) {
  if (options.yes) {
    return Answer::yes;
  }
  if (!console.can_ask()) {
    console.err(QStringLiteral("%1 (not asked: no terminal; add --yes to go on without asking)")
                    .arg(question));
    return Answer::cannot_ask;
  }
  const auto answer = console.ask(question + QStringLiteral(" [y/N]"));
  const QString word = answer.value_or(QString()).trimmed().toLower();
  return word == QStringLiteral("y") || word == QStringLiteral("yes") ? Answer::yes : Answer::no;
}

int status_of(const UpdateOutcome& outcome) {
  switch (outcome.end) {
    case UpdateOutcome::End::done:
      return outcome.confirmed ? EXIT_DONE : EXIT_UNCONFIRMED;
    case UpdateOutcome::End::drive_not_found:
      return EXIT_NO_DRIVE;
    case UpdateOutcome::End::copy_failed:
      return EXIT_COPY_FAILED;
    case UpdateOutcome::End::wrong_firmware:
      return EXIT_BAD_FIRMWARE;
    case UpdateOutcome::End::no_access:
      return EXIT_NO_DEVICE;
    case UpdateOutcome::End::stopped:
    case UpdateOutcome::End::cancelled:
      break;
  }
  return EXIT_OTHER_ERROR;
}

QString result_text(const UpdateOutcome& outcome, int status) {
  if (status == EXIT_DONE) {
    return QStringLiteral("updated, now runs %1").arg(*outcome.new_version);
  }
  switch (outcome.end) {
    case UpdateOutcome::End::done:
      if (outcome.new_version) {
        return QStringLiteral("copied, but the board reports %1").arg(*outcome.new_version);
      }
      return outcome.device_back ? QStringLiteral("copied, but the board reports no version")
                                 : QStringLiteral("copied, but the board did not come back");
    case UpdateOutcome::End::wrong_firmware:
      return QStringLiteral("failed: wrong firmware for this board");
    case UpdateOutcome::End::drive_not_found:
      return QStringLiteral("failed: the UF2 drive was not found");
    case UpdateOutcome::End::copy_failed:
      return QStringLiteral("failed: the copy failed");
    case UpdateOutcome::End::cancelled:
      return QStringLiteral("stopped before anything was copied");
    case UpdateOutcome::End::no_access:
    case UpdateOutcome::End::stopped:
      break;
  }
  return QStringLiteral("failed: %1").arg(outcome.error);
}

QString board_name(const PortInfo& port) {
  return port.serial_number.isEmpty()
             ? port.device
             : QStringLiteral("%1 (serial %2)").arg(port.device, port.serial_number);
}

int flash(const CliOptions& options, const CliServices& services) {
  Console& console = services.console;
  FirmwareCheck check = options.firmware_not_utf8 ? firmware_name_not_utf8(options.firmware)
                                                  : check_firmware_file(options.firmware);
  switch (check.verdict) {
    case FirmwareCheck::Verdict::refused:
      print_notice(console, check.notice, false);
      return EXIT_BAD_FIRMWARE;
    case FirmwareCheck::Verdict::ask:
      switch (confirm(options, console, check.notice.text)) {
        case Answer::yes:
          break;
        case Answer::no:
          return EXIT_BAD_FIRMWARE;
        case Answer::cannot_ask:
          return EXIT_USAGE;
      }
      break;
    case FirmwareCheck::Verdict::usable:
      break;
  }

  std::vector<PortInfo> ports;
  try {
    ports = list_ports_all(services.serial);
  } catch (const std::exception& error) {
    console.err(
        QStringLiteral("Could not list the serial ports: %1").arg(QString::fromUtf8(error.what())));
    return EXIT_OTHER_ERROR;
  }
  std::vector<PortInfo> targets;
  for (const PortInfo& port : ports) {
    if ((options.all && port.likely_match) ||
        (!options.port.isEmpty() && port.device == options.port) ||
        (!options.serial.isEmpty() && port.serial_number == options.serial.trimmed())) {
      targets.push_back(port);
    }
  }
  if (targets.empty()) {
    console.err(options.all ? QStringLiteral("No likely board found.")
                : options.serial.isEmpty()
                    ? QStringLiteral("No serial port %1.").arg(options.port)
                    : QStringLiteral("No board with the serial number %1.").arg(options.serial));
    return EXIT_NO_DEVICE;
  }
  if (targets.size() > 1 && !options.all) {
    console.err(
        QStringLiteral("More than one board has the serial number %1.").arg(options.serial));
    return EXIT_NO_DEVICE;
  }

  struct Result {
    PortInfo port;
    int status;
    QString text;
  };
  std::vector<Result> results;
  const QString file_name = QFileInfo(options.firmware).fileName();
  for (const PortInfo& port : targets) {
    if (options.all && !options.quiet) {
      console.out(QStringLiteral("== %1").arg(board_name(port)));
    }
    if (!options.yes) {
      console.out(_format_device_details(port, port.device, EXPECTED_VID_PID));
      console.out(QStringLiteral("Firmware: %1").arg(options.firmware));
      console.out(_format_firmware_details(read_image_facts(check.bytes)));
    }
    const Answer answer =
        confirm(options, console, QStringLiteral("Upload %1 to this device?").arg(file_name));
    if (answer == Answer::cannot_ask) {
      return EXIT_USAGE;
    }
    if (answer == Answer::no) {
      results.push_back({port, EXIT_OTHER_ERROR, QStringLiteral("skipped")});
      continue;
    }
    ConsoleReporter reporter(console, options.quiet);
    UpdateJob job({services.serial, services.drive, services.clock}, reporter);
    UpdateOutcome outcome;
    {
      const StopOnInterrupt on_ctrl_c(
          &job, [](void* context) { static_cast<UpdateJob*>(context)->request_stop(); },
          [](void* context) { return static_cast<UpdateJob*>(context)->copy_started(); });
      outcome = job.run({port.device, options.firmware, check.bytes, port.serial_number});
    }
    if (outcome.notice) {
      print_notice(console, *outcome.notice, options.quiet);
    }
    const int status = status_of(outcome);
    results.push_back({port, status, result_text(outcome, status)});
    if (outcome.end == UpdateOutcome::End::cancelled) {
      break;  // Ctrl-C stops the whole run, not just this board
    }
  }

  int worst = EXIT_DONE;
  for (const Result& result : results) {
    worst = std::max(worst, result.status);
  }
  if (options.all) {
    console.out(QStringLiteral("Summary:"));
    for (const Result& result : results) {
      console.out(QStringLiteral("  %1: %2 (status %3)")
                      .arg(board_name(result.port), result.text)
                      .arg(result.status));
    }
  } else if (options.quiet || worst != EXIT_DONE) {
    console.out(
        QStringLiteral("%1: %2").arg(board_name(results.front().port), results.front().text));
  }
  return worst;
}

}  // namespace

int run_cli(const CliOptions& options, const CliServices& services) {
  switch (options.action) {
    case CliOptions::Action::help:
      services.console.out(help_text().trimmed());
      return EXIT_DONE;
    case CliOptions::Action::version:
      services.console.out(QStringLiteral("openvorn-updater %1").arg(QStringLiteral(OVU_VERSION)));
      return EXIT_DONE;
    case CliOptions::Action::list:
      return list(options, services);
    case CliOptions::Action::read_version:
      return read_version(options, services);
    case CliOptions::Action::flash:
      return flash(options, services);
  }
  return EXIT_USAGE;
}

int run_command_line(const QStringList& arguments, const CliServices& services,
                     const QStringList& not_utf8) {
  const ParsedCommandLine parsed = parse_command_line(arguments, not_utf8);
  if (!parsed.options) {
    services.console.err(QStringLiteral("openvorn-updater: %1 (see --help)").arg(parsed.error));
    return EXIT_USAGE;
  }
  return run_cli(*parsed.options, services);
}

}  // namespace ovu
