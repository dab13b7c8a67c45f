#pragma once
// Serving the station's metrics (--metrics): starting the server, and bringing into it, between
// frames, the states that live on the form, its components, the source watch and the card library.
#include <memory>
#include <string>

#include "app/metrics.h"
#include "platform/timer.h"
#include "station/station_control.h"

class RunRecord;
class SourceWatch;

struct Options;

// The metrics of --metrics, with a server of their own unless --web names the same address (its
// server serves them then); null when the address cannot be had (said in one line).
std::unique_ptr<StationMetrics> StartMetrics(const Options& options, const char* version);

class MetricsWatch {
 public:
  // Looks at once and then five times a second; `source`, `record` and `station` outlive it.
  MetricsWatch(StationMetrics& metrics, const SourceWatch& source, const RunRecord& record,
               const StationControl& station);
  // Stops looking; call when the message loop has ended.
  void Stop() { timer_.SetEnabled(false); }

 private:
  void Look();

  StationMetrics& metrics_;
  const SourceWatch& source_;
  const RunRecord& record_;
  const StationControl& station_;
  TTimer timer_{nullptr};
};
