#pragma once
// What the program's command line gives the station when it makes the form.
#include <chrono>
#include <string>

#include "station/frame_analysis.h"

struct StationSettings {
  // From a pulse's zoom command to its stop.
  std::chrono::milliseconds pulse_length{10};
  analysis::Tuning tuning;  // threshold, band and settle frames of automatic mode
  // Start in automatic mode, and take it up again by itself after a lost lens line or source.
  bool auto_mode = false;
  std::string serial_device;  // empty: the stored port's own device
};
