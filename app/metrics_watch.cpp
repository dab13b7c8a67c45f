#include "app/metrics_watch.h"

#include "app/options.h"
#include "platform/log.h"

std::unique_ptr<StationMetrics> StartMetrics(const Options& options, const char* version) {
  std::string error;
  const std::string& listen = options.metrics;
  auto metrics = StationMetrics::Start(listen == options.web ? std::string() : listen, version,
                                       error, options.web_hosts);
  if (!metrics)
    LogFormat(LogPriority::Error, "%s: cannot serve metrics on %s: %s\n", kProgramName,
              listen.c_str(), error.c_str());
  return metrics;
}

void MetricsWatch::StatusMade(const StationStatus& status) {
  metrics_.SetReversals(status.figures.reversals);
  metrics_.SetFramesArriving(status.frames_arriving);
  metrics_.SetSourceRecoveries(status.source.recoveries);
  metrics_.SetAutoMode(status.auto_mode);
  metrics_.SetBand(status.band.lower, status.band.upper);
  metrics_.SetThreshold(status.threshold);
  metrics_.SetLensReconnects(status.lens_reconnects);
  metrics_.SetLensLineConnected(status.lens_line_up);
}
