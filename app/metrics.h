#pragma once
// Live metrics for Prometheus: the station's states served as text at GET /metrics while it runs.
// Every setter is called on the main thread; the exposer's own threads read the values when a
// scrape comes. Nothing of the metrics library shows outside metrics.cpp.
#include <memory>
#include <string>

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
  // The program's end: the server stops on a thread of its own, and nobody waits for it; the
  // process's exit ends whatever is left of it.
  static void StopWithoutWaiting(std::unique_ptr<StationMetrics> metrics);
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
  struct Impl;
  explicit StationMetrics(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
