#pragma once
// The program's command line.
#include <optional>
#include <string>
#include <vector>

#include "station/frame_analysis.h"

// The name the program gives itself in its messages and usage text.
inline constexpr const char* kProgramName = "autozoom";

struct Options {
  std::string source = "/dev/video0";
  std::string serial;  // empty: the stored port's own device (or the simulated lens with `sim`)
  bool auto_mode = false;
  long long frames = 0;  // 0: run until the window is closed
  std::string record;
  std::string screenshot;
  int pulse_ms = 10;
  bool unpaced = false;
  std::string metrics;  // "ADDRESS:PORT" to serve metrics on (a bare port: 127.0.0.1); empty: off
  analysis::Tuning tuning;  // --threshold, --band, --settle-frames
  int sim_delay = 0;        // frames the simulated scene shows the zoom late
  bool help = false;
  bool version = false;
  bool list_devices = false;
};

struct ParseResult {
  Options options;
  std::string error;  // non-empty: a usage error, to be shown with the usage text
};

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string UsageText(const std::string& program);
