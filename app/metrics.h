#pragma once
// Live metrics for Prometheus: the station's states served as text at GET /metrics while it runs.
// Every setter is called on the main thread; the server's thread reads the values when a scrape
// comes. Nothing of the metrics library shows outside metrics.cpp.
#include <memory>
#include <string>
#include <vector>

#include "app/web_server.h"

#include "station/frame_report.h"

class StationMetrics {
 public:
  // Serves on `listen` ("ADDRESS:PORT", as --metrics gives it) to requests naming the station or
  // one of `hosts`; `listen` empty: no server of its own (the web view's serves the metrics).
  // Null when the address cannot be had, with the reason in `error`.
  static std::unique_ptr<StationMetrics> Start(const std::string& listen,
                                               const std::string& version, std::string& error,
                                               const std::vector<std::string>& hosts = {});
  // Stops its server, if any, and joins its threads: no client holds it.
  ~StationMetrics();
  StationMetrics(const StationMetrics&) = delete;
  StationMetrics& operator=(const StationMetrics&) = delete;

  // The port its own server listens on; 0 without one.
  int Port() const;
  // The metrics in Prometheus' text format; from any thread.
  std::string Text() const;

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
  std::unique_ptr<HttpHandler> route_;
  std::unique_ptr<WebServer> server_;  // stopped first
};

// GET /metrics from `metrics`, anything else from `rest` (none: 404): one server for both when
// --metrics and --web name the same address.
class MetricsRoute : public HttpHandler {
 public:
  MetricsRoute(const StationMetrics& metrics, HttpHandler* rest) : metrics_(metrics), rest_(rest) {}
  HttpResponse Respond(const HttpRequest& request) override;
  std::optional<std::string> NextStreamPart(std::uint64_t& seen) override;

 private:
  const StationMetrics& metrics_;
  HttpHandler* rest_;
};
