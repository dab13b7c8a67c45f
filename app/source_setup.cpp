/*
 * Turns the command line's options into the card library's configuration and the station's
 * settings. The source is settled first, since that step can fail and may supply the serial
 * device; the remaining options follow, and the settings are filled in last. A failure returns its
 * exit status early and leaves the settings as they were.
 */
#include "app/source_setup.h"

#include <exception>
#include <string>

#include "cardlib/kxconfig.h"
#include "platform/log.h"

std::optional<ExitStatus> ConfigureStation(const Options& options,
                                           std::unique_ptr<Simulation>& simulation,
                                           StationSettings& settings) {
  std::string serial_device = options.serial;
  if (options.source == "sim") {
    try {
      // Without --serial the lens is simulated too, so the whole loop runs here.
      simulation = std::make_unique<Simulation>(options);
    } catch (const std::exception& e) {
      // A throwing constructor leaves `simulation` as the caller passed it, since the assignment
      // never happens.
      LogFormat(LogPriority::Error, "%s: cannot start the simulated lens controller: %s\n",
                kProgramName, e.what());
      return ExitStatus::FailedStart;
    }
    // A device named with --serial wins; otherwise the station opens the simulated controller's
    // own device.
    if (serial_device.empty()) serial_device = simulation->LensDevice();
  } else if (kxConfigureSource(options.source.c_str()) != 0) {
    LogFormat(LogPriority::Error, "%s: cannot use source '%s': %s\n%s", kProgramName,
              options.source.c_str(), kxLastError(), UsageText(kProgramName).c_str());
    return ExitStatus::Usage;
  }
  // Reached for the simulated scene as well as for a configured source.
  kxConfigureUnpaced(options.unpaced ? 1 : 0);
  kxConfigureVideoInput(options.video_input.c_str());
  // Only a standard given on the command line must be one the card offers.
  kxConfigureVideoStandard(options.video_standard.empty()     ? -1
                           : options.video_standard == "ntsc" ? 1
                                                              : 0);
  settings = {.pulse_length = options.pulse_length,
              .tuning = options.tuning,
              .auto_mode = options.auto_mode,
              .serial_device = serial_device};
  return std::nullopt;
}
