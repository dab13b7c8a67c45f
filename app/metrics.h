#pragma once
// Live metrics for Prometheus: the station's states served as text at GET /metrics while it runs.
// Every setter is called on the main thread; the exposer's own threads read the values when a
// scrape comes. Nothing of the metrics library shows outside metrics.cpp.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "station/frame_report.h"

class StationMetrics {
 public:
  // Serves on `listen` ("ADDRESS:PORT", as --metrics gives it). Null when the address cannot be
  // bound, with the reason in `error`.
  static std::unique_ptr<StationMetrics> Start(const std::string& listen,
                                               const std::string& version, std::string& error);
  // Stops the server and waits for its threads: an idle connection holds one for up to two
  // seconds (the server looks at its stop flag that seldom).
  ~StationMetrics();
  StationMetrics(const StationMetrics&) = delete;
  StationMetrics& operator=(const StationMetrics&) = delete;

  // The port it listens on.
  int Port() const;

  // Per frame, from the run record.
  void FrameHandled(const FrameOutcome& frame);

  void SetBand(int lower, int upper);  // a count at or below lower: tele; at or above upper: wide
  void SetThreshold(int red);          // red at or below this is dark
  void SetAutoMode(bool on);
  void SetLensLineConnected(bool connected);
  void SetFramesArriving(bool arriving);
  // Counters the station keeps itself: the metrics catch up to its running total.
  void SetLensReconnects(long long total);
  void SetSourceRecoveries(long long total);
  void SetReversals(long long total);
  // The record file (--record): a write that failed, and whether it is being written. The gauge
  // shows only once a record was opened.
  void RecordWriteFailed();
  void SetRecordWriting(bool writing);

 private:
  friend class MetricsStop;
  struct Impl;
  explicit StationMetrics(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The metrics server's stop at the program's end, under way on a thread of its own while the rest
// of the station is taken down: a scraper's idle connection holds a server thread for up to two
// seconds, which must not hold the end. Joined when it is over within its bound; otherwise the
// process must end with _exit (ProcessEnd), so that no server thread runs beside the static
// destructors.
class MetricsStop {
 public:
  MetricsStop() = default;
  ~MetricsStop();  // a stop not joined is let go: the process then ends with _exit
  MetricsStop(const MetricsStop&) = delete;
  MetricsStop& operator=(const MetricsStop&) = delete;

  // Starts stopping the server; the rest of it (what it serves) goes at once.
  void Start(std::unique_ptr<StationMetrics> metrics);
  // True when no server thread is left: there was none, or the stop ended within `bound` of its
  // start and was joined.
  bool JoinedWithin(std::chrono::milliseconds bound);
  // Lets a stop that is not over go on by itself, just before the process ends with _exit: a
  // thread let go is no thread left behind, whether it has finished by then or not.
  void LetGo();

 private:
  struct Done;
  std::shared_ptr<Done> done_;
  std::thread thread_;
  std::chrono::steady_clock::time_point started_;
};
