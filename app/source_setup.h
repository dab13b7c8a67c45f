#pragma once
// The station's set-up before its window is made: where frames come from, where the lens is,
// and how long a pulse lasts.
#include <memory>
#include <optional>

#include "app/exit_status.h"
#include "app/options.h"
#include "app/simulation.h"
#include "station/station_settings.h"

// Configures the card library and fills in the station's settings (the serial device among
// them); `simulation` is made for --source sim and must outlive the run. Set: the program ends
// here, its reason written.
std::optional<ExitStatus> ConfigureStation(const Options& options,
                                           std::unique_ptr<Simulation>& simulation,
                                           StationSettings& settings);
