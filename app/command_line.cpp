#include "app/command_line.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/device_list.h"

CommandLine ReadCommandLine(int argc, char** argv, const char* version) {
  CommandLine line;
  const ParseResult parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  line.options = parsed.options;
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s\n%s", kProgramName, parsed.error.c_str(),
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
