#include "app/source_setup.h"

#include <cstdio>
#include <exception>
#include <string>

#include "cardlib/kxconfig.h"
#include "station/Unit1.h"

std::optional<ExitStatus> ConfigureStation(const Options& options,
                                           std::unique_ptr<Simulation>& simulation) {
  std::string serial_device = options.serial;
  if (options.source == "sim") {
    try {
      // Without --serial the lens is simulated too, so the whole loop runs here.
      simulation = std::make_unique<Simulation>(options);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: cannot start the simulated lens controller: %s\n", kProgramName,
                   e.what());
      return ExitStatus::FailedStart;
    }
    if (serial_device.empty()) serial_device = simulation->LensDevice();
  } else if (kxConfigureSource(options.source.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot use source '%s': %s\n%s", kProgramName, options.source.c_str(),
                 kxLastError(), UsageText(kProgramName).c_str());
    return ExitStatus::Usage;
  }
  kxConfigureUnpaced(options.unpaced ? 1 : 0);
  if (!serial_device.empty()) TComThread::SetDeviceOverride(serial_device);
  PulsePauseMs = options.pulse_ms;
  LoopTuning = options.tuning;
  AutoModeOnReconnect = options.auto_mode;
  return std::nullopt;
}
