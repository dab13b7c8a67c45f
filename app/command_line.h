#pragma once
// The program's first step: its options, or its end before the station starts (--help,
// --version, --list-devices, wrong options).
#include <optional>

#include "app/exit_status.h"
#include "app/options.h"

struct CommandLine {
  Options options;
  std::optional<ExitStatus> done;  // set: the program ends here, with what it had to say written
};

CommandLine ReadCommandLine(int argc, char** argv, const char* version);
