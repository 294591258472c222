#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "update/update_job.h"

namespace ovu {

// Exit statuses of the command line; --help and the man page list them.
enum ExitStatus : int {
  EXIT_DONE = 0,          // done, and the result confirmed
  EXIT_UNCONFIRMED = 1,   // the update ran, but its result is not confirmed
  EXIT_USAGE = 2,         // the command line is wrong
  EXIT_NO_DEVICE = 3,     // no such device, or it cannot be opened
  EXIT_BAD_FIRMWARE = 4,  // not a usable UF2 file, or not for this board's chip
  EXIT_NO_DRIVE = 5,      // the UF2 drive did not appear
  EXIT_COPY_FAILED = 6,   // the copy onto the drive failed
  EXIT_OTHER_ERROR = 7,   // stopped by another error, or by Ctrl-C before the copy
};

struct CliOptions {
  enum class Action { list, read_version, flash, help, version };
  Action action = Action::help;
  bool json = false;
  QString port;                        // --read-version PORT, or --flash with --port PORT
  QString serial;                      // --flash with --serial SERIAL
  bool all = false;                    // --flash with --all
  bool bootloader = false;             // --flash with --bootloader: the one board waiting in it
  QString drive;                       // --flash with --drive PATH: the bootloader on that drive
  FlashVia via = FlashVia::automatic;  // --via drive|usb
  QString firmware;                    // --flash FILE
  bool yes = false;
  bool quiet = false;
};

struct ParsedCommandLine {
  std::optional<CliOptions> options;  // absent: `error` says what is wrong
  QString error;                      // one line
};

// `arguments` as the process got them, the program's name first.
ParsedCommandLine parse_command_line(const QStringList& arguments);

// What --help prints.
QString help_text();

}  // namespace ovu
