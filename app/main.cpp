// autozoom: the station's entry point, one named step after another.
#include <memory>
#include <optional>

#include "app/command_line.h"
#include "app/metrics_watch.h"
#include "app/process_end.h"
#include "app/run_record.h"
#include "app/run_report.h"
#include "app/service_notify.h"
#include "app/source_setup.h"
#include "app/source_watch.h"
#include "app/station_start.h"
#include "app/station_watch.h"
#include "app/summary_every.h"
#include "app/web_watch.h"
#include "cardlib/kxconfig.h"
#include "platform/application.h"
#include "platform/fatal_signals.h"
#include "platform/signals.h"
#include "serial/pulse_writer.h"
#include "station/station_control.h"

#ifndef AUTOZOOM_VERSION
#define AUTOZOOM_VERSION "0.0.0"
#endif

namespace {

int Exit(ExitStatus status) {
  return static_cast<int>(status);
}

// The station tells the record of every frame while the record exists, and of none after.
class ReportFramesTo {
 public:
  ReportFramesTo(StationControl& station, FrameReport& report) : station_(station) {
    station_.SetFrameReport(&report);
  }
  ~ReportFramesTo() { station_.SetFrameReport(nullptr); }
  ReportFramesTo(const ReportFramesTo&) = delete;
  ReportFramesTo& operator=(const ReportFramesTo&) = delete;

 private:
  StationControl& station_;
};

// The whole run: everything it made, the servers and their threads included, is gone when it
// returns.
int Run(int argc, char** argv) {
  const CommandLine command_line = ReadCommandLine(argc, argv, AUTOZOOM_VERSION);
  if (command_line.done) return Exit(*command_line.done);
  const Options& options = command_line.options;

  std::unique_ptr<Simulation> simulation;  // outlives the run: the card library renders from it
  StationSettings settings;
  if (const auto done = ConfigureStation(options, simulation, settings)) return Exit(*done);

  TApplication application(argc, argv);
  std::unique_ptr<StationMetrics> metrics;  // outlives the record, which tells it of every frame
  if (!options.metrics.empty() && !(metrics = StartMetrics(options, AUTOZOOM_VERSION)))
    return Exit(DecideExitStatus({.start_failed = true}));
  std::optional<ExitStatus> web_failed;
  // Outlives its watch; serves the metrics too when both name one address.
  std::unique_ptr<WebService> web = StartWeb(options, web_failed, metrics.get());
  if (web_failed) return Exit(*web_failed);
  RunRecord record(options.frames, [] { Application->Terminate(); });
  record.SetMetrics(metrics.get());
  if (const auto failed = OpenRecordFile(options, AUTOZOOM_VERSION, record)) return Exit(*failed);
  QuitOnTerminationSignals();
  AddTerminationSignalHook(&kxCancelStart);  // a source that does not start must not hold the end
  AddTerminationSignalHook(&serial::EndPulses);       // nor a pulse in its pause: its stop goes now
  StopInOrderOnStopSignals(&serial::StopAfterPulse);  // no zoom command in force while stopped
  fatal_signal::Install();
  StationControl* const started = StartStation(options.source, settings);
  if (!started) return Exit(DecideExitStatus({.start_failed = LastTerminationSignal() == 0}));
  StationControl& station = *started;  // the application owns it, and outlives what follows
  const ReportFramesTo reporting(station, record);

  SourceWatch source_watch(options.frames > 0 || Application->Headless(), options.source, station);
  std::optional<MetricsWatch> metrics_watch;
  if (metrics) metrics_watch.emplace(*metrics);
  std::optional<WebWatch> web_watch;
  if (web) record.SetWatcher(&web_watch.emplace(*web, station));
  ServiceNotifier service;  // under systemd only
  SummaryEvery summaries(std::chrono::minutes(options.summary_every));
  StationWatch watch(station, record, source_watch,
                     {metrics_watch ? &*metrics_watch : nullptr, web_watch ? &*web_watch : nullptr,
                      &service, &summaries});
  Application->Run();
  // However the run ended (the window closed, the frame limit, a signal), a picture still being
  // decoded for a later frame stops between rows instead of holding the end.
  kxCancelStart();
  watch.Stop();
  service.Stopping();
  source_watch.Stop();
  const ExitStatus status = FinishRun(options, record, source_watch.Ended(), station);
  // After the summary, which reports to it no more; it stops while the station is taken down.
  record.SetMetrics(nullptr);
  metrics_watch.reset();
  record.SetWatcher(nullptr);
  web_watch.reset();
  web.reset();      // its threads let go of every client at once and are joined
  metrics.reset();  // the same
  return Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  return EndProcess(Run(argc, argv));
}
