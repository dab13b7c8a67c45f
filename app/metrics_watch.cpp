#include "app/metrics_watch.h"

#include <cstdio>

#include "app/options.h"
#include "app/run_record.h"
#include "app/source_watch.h"
#include "cardlib/kxconfig.h"
#include "station/Unit1.h"

std::unique_ptr<StationMetrics> StartMetrics(const std::string& listen, const char* version) {
  std::string error;
  auto metrics = StationMetrics::Start(listen, version, error);
  if (!metrics)
    std::fprintf(stderr, "%s: cannot serve metrics on %s: %s\n", kProgramName, listen.c_str(),
                 error.c_str());
  return metrics;
}

MetricsWatch::MetricsWatch(StationMetrics& metrics, const SourceWatch& source,
                           const RunRecord& record)
    : metrics_(metrics), source_(source), record_(record) {
  // A scrape every few seconds needs no fresher states; the frame counts come with each frame.
  timer_.SetInterval(200);
  timer_.OnTimer = [this](TObject*) { Look(); };
  Look();
}

void MetricsWatch::Look() {
  // Between two frames: the last frame's pulse went out whole unless it was said otherwise.
  metrics_.SettlePulse();
  metrics_.SetReversals(record_.Reversals());
  metrics_.SetAutoMode(AutoMode);
  metrics_.SetBand(LoopTuning.band.lower, LoopTuning.band.upper);
  metrics_.SetThreshold(LoopTuning.threshold);
  metrics_.SetLensReconnects(LensReconnects);
  // An ended file or sequence brings no more frames either.
  metrics_.SetFramesArriving(kxSourceStalled() == 0 && !source_.Ended());
  metrics_.SetSourceRecoveries(source_.Recoveries());
  if (Form1) metrics_.SetLensLineConnected(Form1->ComThread1->PortOpen());
}
