#include "cli/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

namespace ovu {
namespace {

struct Parser {
  QCommandLineParser parser;
  QCommandLineOption help = parser.addHelpOption();
  QCommandLineOption version = parser.addVersionOption();
  QCommandLineOption list{QStringLiteral("list"),
                          QStringLiteral("List the serial ports, likely boards first.")};
  QCommandLineOption json{QStringLiteral("json"),
                          QStringLiteral("With --list: print a JSON array instead.")};
  QCommandLineOption read_version{QStringLiteral("read-version"),
                                  QStringLiteral("Print the firmware version the device reports."),
                                  QStringLiteral("PORT")};
  QCommandLineOption flash{QStringLiteral("flash"),
                           QStringLiteral("Put the UF2 firmware FILE on a board."),
                           QStringLiteral("FILE")};
  QCommandLineOption port{QStringLiteral("port"),
                          QStringLiteral("With --flash: the board on this serial port."),
                          QStringLiteral("PORT")};
  QCommandLineOption serial{QStringLiteral("serial"),
                            QStringLiteral("With --flash: the board with this USB serial number."),
                            QStringLiteral("SERIAL")};
  QCommandLineOption bootloader{
      QStringLiteral("bootloader"),
      QStringLiteral("With --flash: the one board already waiting in its bootloader.")};
  QCommandLineOption drive{
      QStringLiteral("drive"),
      QStringLiteral("With --flash (alone or with --bootloader): the board in its bootloader "
                     "whose drive is at PATH."),
      QStringLiteral("PATH")};
  QCommandLineOption via{
      QStringLiteral("via"),
      QStringLiteral("With --flash: write over USB (read back and verified) or copy onto the "
                     "drive; without it, USB where the board allows it."),
      QStringLiteral("drive|usb")};
  QCommandLineOption all{QStringLiteral("all"),
                         QStringLiteral("With --flash: every likely board, one after another.")};
  QCommandLineOption yes{QStringLiteral("yes"),
                         QStringLiteral("Answer yes to every question (for scripts).")};
  QCommandLineOption quiet{QStringLiteral("quiet"),
                           QStringLiteral("Print only errors and the result.")};

  Parser() {
    parser.setApplicationDescription(QStringLiteral(
        "Updates the firmware of an OpenVORN Filter Wheel or a Raspberry Pi Pico board.\n"
        "With no arguments it opens the window."));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(
        {list, json, read_version, flash, port, serial, bootloader, drive, via, all, yes, quiet});
  }
};

const char* const kExitStatus =
    "\nExit status:\n"
    "  0  done, and the result confirmed (the board came back with the expected version)\n"
    "  1  the update ran, but its result is not confirmed (the board did not come back,\n"
    "     or reports another version, or no version)\n"
    "  2  usage error\n"
    "  3  no such device, or it cannot be opened\n"
    "  4  the file is not a usable UF2 file, or not for the board's chip\n"
    "  5  the UF2 drive was not found or not mounted, or (--via usb) USB cannot be used\n"
    "  6  the copy failed, or the flash read back does not match the file\n"
    "  7  stopped by another error, or by a stop (Ctrl-C, SIGHUP, SIGTERM) before the\n"
    "     copy began\n"
    "  With --all: the highest status of the boards.\n"
    "\nExamples:\n"
    "  openvorn-updater --list\n"
    "  openvorn-updater --read-version /dev/ttyACM0\n"
    "  openvorn-updater --flash wheel-2.1.0.uf2 --serial E6614103E73C9A2B --yes\n"
    "  openvorn-updater --flash wheel-2.1.0.uf2 --bootloader\n";

}  // namespace

QString help_text() {
  Parser p;
  return p.parser.helpText() + QString::fromLatin1(kExitStatus);
}

QStringList arguments_not_utf8(int argc, const char* const* argv) {
  QStringList found;
  for (int i = 1; i < argc; ++i) {
    const QByteArray bytes(argv[i]);
    // Valid UTF-8 (U+FFFD itself included) comes back byte for byte.
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes) {
      found << text;
    }
  }
  return found;
}

namespace {

// --flash and the board it names; absent when they make sense, else why not.
std::optional<QString> read_flash_options(Parser& p, const QStringList& not_utf8,
                                          CliOptions& options) {
  options.action = CliOptions::Action::flash;
  options.firmware = p.parser.value(p.flash);
  // "--flash FILE" or "--flash=FILE".
  for (const QString& argument : not_utf8) {
    if (argument == options.firmware || argument.endsWith(QLatin1Char('=') + options.firmware)) {
      options.firmware_not_utf8 = true;
    }
  }
  // --bootloader --drive PATH: the bootloader whose drive is at PATH.
  const bool waiting = options.bootloader || p.parser.isSet(p.drive);
  const int chosen =
      int(p.parser.isSet(p.port)) + int(p.parser.isSet(p.serial)) + int(options.all) + int(waiting);
  if (chosen != 1) {
    return QStringLiteral(
        "--flash needs one of --port PORT, --serial SERIAL, --bootloader, --drive PATH or "
        "--all.");
  }
  if ((p.parser.isSet(p.port) && options.port.isEmpty()) ||
      (p.parser.isSet(p.serial) && options.serial.isEmpty()) ||
      (p.parser.isSet(p.drive) && options.drive.isEmpty()) || options.firmware.isEmpty()) {
    return QStringLiteral("Empty value given.");
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parse_command_line(const QStringList& arguments, const QStringList& not_utf8) {
  Parser p;
  ParsedCommandLine result;
  const auto fail = [&](const QString& error) {
    result.options.reset();
    result.error = error;
    return result;
  };
  if (!p.parser.parse(arguments)) {
    return fail(p.parser.errorText());
  }
  if (!p.parser.positionalArguments().isEmpty()) {
    return fail(QStringLiteral("Unexpected argument '%1'.")
                    .arg(p.parser.positionalArguments().constFirst()));
  }
  CliOptions options;
  if (p.parser.isSet(p.help)) {
    options.action = CliOptions::Action::help;
    result.options = options;
    return result;
  }
  if (p.parser.isSet(p.version)) {
    options.action = CliOptions::Action::version;
    result.options = options;
    return result;
  }
  const int actions = int(p.parser.isSet(p.list)) + int(p.parser.isSet(p.read_version)) +
                      int(p.parser.isSet(p.flash));
  if (actions != 1) {
    return fail(actions == 0
                    ? QStringLiteral("Say what to do: --list, --read-version PORT or --flash FILE.")
                    : QStringLiteral("Use only one of --list, --read-version and --flash."));
  }
  options.quiet = p.parser.isSet(p.quiet);
  options.json = p.parser.isSet(p.json);
  options.yes = p.parser.isSet(p.yes);
  options.all = p.parser.isSet(p.all);
  options.bootloader = p.parser.isSet(p.bootloader);
  options.drive = p.parser.value(p.drive);
  if (p.parser.isSet(p.via)) {
    const QString via = p.parser.value(p.via);
    if (via != QStringLiteral("drive") && via != QStringLiteral("usb")) {
      return fail(QStringLiteral("--via takes drive or usb."));
    }
    options.via = via == QStringLiteral("usb") ? FlashVia::usb : FlashVia::drive;
  }
  options.port = p.parser.value(p.port);
  // A blank serial number would match every board that reports none.
  options.serial = p.parser.value(p.serial).trimmed();
  const bool targets = p.parser.isSet(p.port) || p.parser.isSet(p.serial) || options.all ||
                       options.bootloader || p.parser.isSet(p.drive) || p.parser.isSet(p.via);
  if (options.json && !p.parser.isSet(p.list)) {
    return fail(QStringLiteral("--json goes with --list."));
  }
  if (p.parser.isSet(p.list)) {
    if (targets || options.yes) {
      return fail(QStringLiteral("--port, --serial, --all and --yes go with --flash."));
    }
    options.action = CliOptions::Action::list;
  } else if (p.parser.isSet(p.read_version)) {
    if (targets || options.yes) {
      return fail(QStringLiteral("--port, --serial, --all and --yes go with --flash."));
    }
    options.action = CliOptions::Action::read_version;
    options.port = p.parser.value(p.read_version);
  } else if (auto error = read_flash_options(p, not_utf8, options)) {
    return fail(*error);
  }
  if (options.action == CliOptions::Action::read_version && options.port.isEmpty()) {
    return fail(QStringLiteral("Empty value given."));
  }
  result.options = options;
  return result;
}

}  // namespace ovu
