#pragma once
// Makes the station's window; when it cannot be made, says why and what to do about it.
#include <string>

#include "station/station_control.h"
#include "station/station_settings.h"

// The main form, made; the application owns it. Null when it cannot be made: its message has
// been shown and the card library's reason (a missing or busy device, an unreadable file)
// written next to it.
StationControl* StartStation(const std::string& source, const StationSettings& settings);
