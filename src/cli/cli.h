#pragma once

#include <QStringList>

#include "clock.h"
#include "command_line.h"
#include "console.h"
#include "drive_platform.h"
#include "serial_port.h"

namespace ovu {

struct CliServices {
  SerialFacility& serial;
  DrivePlatform& drive;
  Clock& clock;
  Console& console;
};

// Runs the command line `arguments` (the program's name first) and returns
// the exit status.
int run_command_line(const QStringList& arguments, const CliServices& services);

// Runs parsed options.
int run_cli(const CliOptions& options, const CliServices& services);

}  // namespace ovu
