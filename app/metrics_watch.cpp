/*
 * Starts the metrics server the options ask for, then keeps its gauges current by polling. A 200
 * ms timer calls Look, which reads the run record, the source watch, the station and the card
 * library and hands each value to StationMetrics. Start comes first, since the watch holds a
 * reference to the metrics it returns.
 */
#include "app/metrics_watch.h"

#include "app/options.h"
#include "app/run_record.h"
#include "app/source_watch.h"
#include "cardlib/kxconfig.h"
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

MetricsWatch::MetricsWatch(StationMetrics& metrics, const SourceWatch& source,
                           const RunRecord& record, const StationControl& station)
    : metrics_(metrics), source_(source), record_(record), station_(station) {
  // A scrape every few seconds needs no fresher states; the frame counts come with each frame.
  timer_.SetInterval(200);
  timer_.OnTimer = [this](TObject*) { Look(); };
  // The first timer tick is 200 ms away; this fills the values in before it.
  Look();
}

void MetricsWatch::Look() {
  metrics_.SetReversals(record_.Reversals());
  // An ended file or sequence brings no more frames either.
  metrics_.SetFramesArriving(kxSourceStalled() == 0 && !source_.Ended());
  metrics_.SetSourceRecoveries(source_.Recoveries());
  metrics_.SetAutoMode(station_.AutoMode());
  metrics_.SetBand(station_.Tuning().band.lower, station_.Tuning().band.upper);
  metrics_.SetThreshold(station_.Tuning().threshold);
  metrics_.SetLensReconnects(station_.LensReconnects());
  metrics_.SetLensLineConnected(station_.LensLineUp());
}
