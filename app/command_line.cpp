/*
 * Turns the argument list into options for the run, or into an exit status once the text asked for
 * or an error is written. The arguments are parsed first to find a settings file. If one is named,
 * they are parsed again on top of what it set.
 */
#include "app/command_line.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/device_list.h"
#include "platform/log.h"

CommandLine ReadCommandLine(int argc, char** argv, const char* version) {
  CommandLine line;
  const std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = ParseOptions(args);
  const Options& asked = parsed.options;
  // Help, version and the device list skip the settings file, so a broken one cannot keep them
  // from answering.
  if (parsed.error.empty() && !asked.config.empty() && !asked.help && !asked.version &&
      !asked.list_devices) {
    Options settings;
    if (const std::string error = ApplySettingsFile(asked.config, settings); !error.empty()) {
      LogFormat(LogPriority::Error, "%s: %s", kProgramName, error.c_str());
      line.done = ExitStatus::Usage;
      return line;
    }
    parsed = ParseOptions(args, settings);  // what the command line says wins
  }
  line.options = parsed.options;
  // Tested before the help flag, so a wrong option beside --help ends in Usage.
  if (!parsed.error.empty()) {
    LogFormat(LogPriority::Error, "%s: %s\n%s", kProgramName, parsed.error.c_str(),
              UsageText(kProgramName).c_str());
    line.done = ExitStatus::Usage;
  } else if (line.options.help) {
    std::fputs(UsageText(kProgramName).c_str(), stdout);
    line.done = ExitStatus::Normal;
  } else if (line.options.version) {
    std::printf("%s %s\n", kProgramName, version);
    line.done = ExitStatus::Normal;
  } else if (line.options.list_devices) {
    std::fputs(ListDevices().c_str(), stdout);
    line.done = ExitStatus::Normal;
  }
  return line;
}
