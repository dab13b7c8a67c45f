/*
 * Keeps the station's counters and gauges in a Prometheus registry and writes them out as text
 * when a scrape asks. Values come in through the StationMetrics setters and FrameHandled; they go
 * out through MetricsRoute, which calls Text on the server's thread. The age of the last frame
 * stands outside the registry and is worked out at each scrape. Start builds the metrics before
 * the server, and the destructor stops the server before the metrics go, so a request finds them
 * whole.
 */
#include "app/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Computed when the scrape comes, so a stalled source shows as a growing age and not as the
// value of the last frame that arrived.
class FrameAge : public prometheus::Collectable {
 public:
  // Starts the clock at construction, so the age before the first frame counts from the start and
  // not from the clock's epoch.
  FrameAge() { Touch(); }
  // Relaxed order is enough: the time stamp stands alone, and no other data is published through
  // it.
  void Touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  std::vector<prometheus::MetricFamily> Collect() const override {
    const Clock::time_point last{Clock::duration{last_.load(std::memory_order_relaxed)}};
    prometheus::ClientMetric sample;
    sample.gauge.value = std::chrono::duration<double>(Clock::now() - last).count();
    return {{"autozoom_last_frame_age_seconds",
             "Seconds since the last frame was handled (since the start before the first one).",
             prometheus::MetricType::Gauge,
             {sample}}};
  }

 private:
  std::atomic<Clock::rep> last_{};
};

// A counter that follows a running total kept elsewhere.
struct FollowedCounter {
  prometheus::Counter* counter = nullptr;
  long long seen = 0;
  // Takes the running total, not a step. With `seen` at 3, a total of 5 adds 2, and another 5 adds
  // nothing. A total below `seen` leaves the counter alone, as a Prometheus counter cannot go
  // down, and becomes the new base: after 1, a total of 2 adds 1. `counter` must be set before the
  // first call.
  void CatchUp(long long total) {
    if (total > seen) counter->Increment(static_cast<double>(total - seen));
    seen = total;
  }
};

}  // namespace

// The raw pointers lead to metrics that the registry's families own, so they are good for as long
// as `registry` lives and are not deleted here.
struct StationMetrics::Impl {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::shared_ptr<FrameAge> frame_age = std::make_shared<FrameAge>();

  prometheus::Counter* frames_handled;
  prometheus::Counter* frames_analysed;
  prometheus::Gauge* dark_pixels;
  prometheus::Gauge* in_band;
  prometheus::Gauge* band_lower;
  prometheus::Gauge* band_upper;
  prometheus::Gauge* threshold;
  prometheus::Counter* pulses_tele;
  prometheus::Counter* pulses_wide;
  prometheus::Counter* pulses_failed;
  prometheus::Counter* pulses_held;
  prometheus::Histogram* pulse_overrun;
  FollowedCounter reversals;
  prometheus::Gauge* lens_connected;
  FollowedCounter lens_reconnects;
  prometheus::Gauge* frames_arriving;
  FollowedCounter source_recoveries;
  prometheus::Gauge* auto_mode;
  prometheus::Counter* record_write_errors;
  prometheus::Family<prometheus::Gauge>* record_writing_family;
  // Null until the first SetRecordWriting, which keeps the gauge out of the scrape in a run
  // without a record.
  prometheus::Gauge* record_writing = nullptr;

  explicit Impl(const std::string& version) {
    // Add({}) makes the one series without labels at once, so a counter is in the scrape at 0
    // before its first event.
    auto counter = [&](const char* name, const char* help) -> prometheus::Counter& {
      return prometheus::BuildCounter().Name(name).Help(help).Register(*registry).Add({});
    };
    auto gauge = [&](const char* name, const char* help) -> prometheus::Gauge& {
      return prometheus::BuildGauge().Name(name).Help(help).Register(*registry).Add({});
    };
    frames_handled = &counter("autozoom_frames_handled_total", "Frames the station handled.");
    frames_analysed = &counter("autozoom_frames_analysed_total",
                               "Frames thresholded and counted (automatic mode).");
    dark_pixels = &gauge("autozoom_dark_pixels", "Dark pixels of the last analysed frame.");
    in_band = &gauge("autozoom_dark_pixels_in_band",
                     "1 when the last analysed count was inside the band (no pulse), else 0.");
    band_lower = &gauge("autozoom_band_lower_dark_pixels",
                        "Lower band limit in force: a count at or below it zooms tele.");
    band_upper = &gauge("autozoom_band_upper_dark_pixels",
                        "Upper band limit in force: a count at or above it zooms wide.");
    threshold =
        &gauge("autozoom_threshold_red", "Red level in force at or below which a pixel is dark.");
    // One family with a series for each direction, so that a query can sum them or tell them
    // apart.
    auto& pulses = prometheus::BuildCounter()
                       .Name("autozoom_pulses_total")
                       .Help("Zoom pulses written whole (command and zoom stop), by direction.")
                       .Register(*registry);
    pulses_tele = &pulses.Add({{"direction", "tele"}});
    pulses_wide = &pulses.Add({{"direction", "wide"}});
    pulses_failed = &counter("autozoom_pulses_failed_total",
                             "Zoom pulses tried whose command or zoom stop could not be written.");
    pulses_held =
        &counter("autozoom_pulses_held_total",
                 "Zoom pulses the count asked for while the lens line was down: not tried.");
    // Fine steps up to the 5 ms a pulse may run over, coarse ones beyond.
    pulse_overrun =
        &prometheus::BuildHistogram()
             .Name("autozoom_pulse_overrun_seconds")
             .Help(
                 "Per pulse written whole: how much longer than --pulse-ms it was "
                 "from its command written to its zoom stop written.")
             .Register(*registry)
             .Add({}, prometheus::Histogram::BucketBoundaries{0.0001, 0.0005, 0.001, 0.002, 0.005,
                                                              0.01, 0.02, 0.05, 0.1, 0.5});
    reversals.counter =
        &counter("autozoom_reversals_total", "Pulses in the opposite direction of the one before.");
    lens_connected = &gauge("autozoom_lens_line_connected",
                            "1 while the serial line to the lens controller is open, else 0.");
    lens_reconnects.counter = &counter("autozoom_lens_line_reconnects_total",
                                       "Times the lost serial line to the lens came back.");
    frames_arriving =
        &gauge("autozoom_frames_arriving", "1 while frames arrive from the source, else 0.");
    source_recoveries.counter =
        &counter("autozoom_source_recoveries_total", "Times the lost source came back.");
    auto_mode = &gauge("autozoom_auto_mode", "1 while automatic mode is on, else 0.");
    record_write_errors = &counter("autozoom_record_write_errors_total",
                                   "Writes to the record file (--record) that failed.");
    record_writing_family =
        &prometheus::BuildGauge()
             .Name("autozoom_record_writing")
             .Help("1 while the record file (--record) is being written, 0 while writing fails.")
             .Register(*registry);
    prometheus::BuildGauge()
        .Name("autozoom_build_info")
        .Help("The program's version, as a label; always 1.")
        .Register(*registry)
        .Add({{"version", version}})
        .Set(1);

    // The limits the analysis starts from, shown until SetBand and SetThreshold bring others;
    // otherwise the gauges would read 0.
    band_lower->Set(analysis::kLowerLimit);
    band_upper->Set(analysis::kUpperLimit);
    threshold->Set(analysis::kRedThreshold);
  }
};

std::unique_ptr<StationMetrics> StationMetrics::Start(const std::string& listen,
                                                      const std::string& version,
                                                      std::string& error,
                                                      const std::vector<std::string>& hosts) {
  // Plain `new`, because the constructor is private and std::make_unique could not reach it.
  std::unique_ptr<StationMetrics> metrics(new StationMetrics(std::make_unique<Impl>(version)));
  if (listen.empty()) return metrics;
  // The route keeps a reference to the metrics object. That stays good when the unique_ptr is
  // returned, since the object itself does not move.
  metrics->route_ = std::make_unique<MetricsRoute>(*metrics, nullptr);
  metrics->server_ = WebServer::Start(listen, *metrics->route_, error, hosts);
  // Dropping `metrics` here also frees the route and the registry; the caller gets either a
  // working object or null.
  if (!metrics->server_) return nullptr;
  return metrics;
}

StationMetrics::StationMetrics(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Members are destroyed in reverse order of declaration, which would stop the server first as
// well; the explicit reset keeps that true if the members are ever reordered.
StationMetrics::~StationMetrics() {
  server_.reset();  // its thread reads the rest
}

int StationMetrics::Port() const {
  return server_ ? server_->Port() : 0;
}

std::string StationMetrics::Text() const {
  std::vector<prometheus::MetricFamily> families = impl_->registry->Collect();
  // The frame age is not registered, so it has to be added by hand; without this loop it would be
  // missing from the scrape.
  for (auto& family : impl_->frame_age->Collect()) families.push_back(std::move(family));
  return prometheus::TextSerializer().Serialize(families);
}

// The path is tested before the method: a POST to another path goes to `rest_` when there is one,
// while a POST to /metrics gets 405 here and is not passed on.
HttpResponse MetricsRoute::Respond(const HttpRequest& request) {
  if (request.path != "/metrics") {
    if (rest_) return rest_->Respond(request);
    HttpResponse response;
    response.status = 404;
    response.body = "only /metrics here\n";
    return response;
  }
  HttpResponse response;
  if (request.method != "GET") {
    response.status = 405;
    response.body = "only GET here\n";
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
  }
  response.content_type = "text/plain; version=0.0.4; charset=utf-8";
  response.body = metrics_.Text();
  return response;
}

// Streams belong to `rest_` alone; without it there is no part to send.
std::optional<std::string> MetricsRoute::NextStreamPart(std::uint64_t& seen) {
  return rest_ ? rest_->NextStreamPart(seen) : std::nullopt;
}

void StationMetrics::FrameHandled(const FrameOutcome& frame) {
  impl_->frames_handled->Increment();
  impl_->frame_age->Touch();
  // A frame that was not analysed counts as handled and renews the age, but the pixel gauges keep
  // the values of the last analysed one.
  if (!frame.analysed) return;
  impl_->frames_analysed->Increment();
  impl_->dark_pixels->Set(frame.dark_pixels);
  impl_->in_band->Set(frame.in_band ? 1 : 0);
  // Only a pulse written whole has a direction counted and an overrun observed. Failed and held
  // pulses go to their own counters below, so one pulse is not counted twice.
  if (frame.sent == PulseSent::Whole) {
    (frame.pulse == analysis::Pulse::Tele ? impl_->pulses_tele : impl_->pulses_wide)->Increment();
    // The histogram is in seconds: an overrun of 3 ms is observed as 0.003 and falls in the bucket
    // up to 0.005.
    impl_->pulse_overrun->Observe(std::chrono::duration<double>(frame.pulse_overrun).count());
  }
  if (frame.sent == PulseSent::Failed) impl_->pulses_failed->Increment();
  if (frame.sent == PulseSent::LineDown) impl_->pulses_held->Increment();
}

void StationMetrics::SetBand(int lower, int upper) {
  impl_->band_lower->Set(lower);
  impl_->band_upper->Set(upper);
}
void StationMetrics::SetThreshold(int red) {
  impl_->threshold->Set(red);
}
void StationMetrics::SetAutoMode(bool on) {
  impl_->auto_mode->Set(on ? 1 : 0);
}
void StationMetrics::SetLensLineConnected(bool connected) {
  impl_->lens_connected->Set(connected ? 1 : 0);
}
void StationMetrics::SetFramesArriving(bool arriving) {
  impl_->frames_arriving->Set(arriving ? 1 : 0);
}
// This and the next two setters take totals since the start, so calling them again with an
// unchanged total is harmless.
void StationMetrics::SetLensReconnects(long long total) {
  impl_->lens_reconnects.CatchUp(total);
}
void StationMetrics::SetSourceRecoveries(long long total) {
  impl_->source_recoveries.CatchUp(total);
}
void StationMetrics::SetReversals(long long total) {
  impl_->reversals.CatchUp(total);
}
void StationMetrics::RecordWriteFailed() {
  impl_->record_write_errors->Increment();
}
void StationMetrics::SetRecordWriting(bool writing) {
  // Adds the series on the first call only; later calls reuse the pointer.
  if (!impl_->record_writing) impl_->record_writing = &impl_->record_writing_family->Add({});
  impl_->record_writing->Set(writing ? 1 : 0);
}
