#pragma once
// Serving the station's metrics (--metrics): starting the server, and bringing the station's
// status into it as each one is made. The per-frame figures come from the run record.
#include <memory>
#include <string>

#include "app/metrics.h"
#include "app/station_status.h"

struct Options;

// The metrics of --metrics, with a server of their own unless --web names the same address (its
// server serves them then); null when the address cannot be had (said in one line).
std::unique_ptr<StationMetrics> StartMetrics(const Options& options, const char* version);

class MetricsWatch : public StatusReader {
 public:
  // `metrics` outlives it.
  explicit MetricsWatch(StationMetrics& metrics) : metrics_(metrics) {}
  void StatusMade(const StationStatus& status) override;

 private:
  StationMetrics& metrics_;
};
