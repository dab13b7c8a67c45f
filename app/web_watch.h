#pragma once
// The web view (--web, --web-control): starting it, and on the main thread, between frames,
// publishing the station's state and (when asked) its pictures, and carrying out what the page
// asked for as the window's own buttons would.
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "app/exit_status.h"
#include "app/metrics.h"
#include "app/web_server.h"
#include "app/web_view.h"
#include "platform/timer.h"
#include "station/frame_report.h"

struct Options;
class RunRecord;
class SourceWatch;
class TForm1;

struct WebService {
  WebService(std::string token, const StationMetrics* metrics)
      : view(std::move(token)),
        route(metrics ? std::make_unique<MetricsRoute>(*metrics, &view) : nullptr) {}
  WebView view;
  std::unique_ptr<MetricsRoute> route;  // /metrics too, when it is served here
  std::unique_ptr<WebServer> server;    // stopped and joined first
  ~WebService() { server.reset(); }
};

// The web view of `options`, or null with the exit status in `failed` (the reason said in one
// line): a token file refused is a usage error, an address that cannot be had a failed start.
// `metrics` (outliving the service) are served too when --metrics names the same address.
std::unique_ptr<WebService> StartWeb(const Options& options, std::optional<ExitStatus>& failed,
                                     const StationMetrics* metrics = nullptr);

class WebWatch : public FrameReport {
 public:
  // Publishes at once and then ten times a second; `form`, `source` and `record` outlive it.
  WebWatch(WebService& web, TForm1& form, const SourceWatch& source, const RunRecord& record);
  // Told of every frame by the record.
  void FrameHandled(const FrameOutcome& frame) override;
  // Stops publishing and carrying out requests; call when the message loop has ended.
  void Stop() { timer_.SetEnabled(false); }

  static constexpr std::size_t kRecentCounts = 300;

 private:
  void Look();
  void CarryOut(const WebCommand& command);

  WebService& web_;
  TForm1& form_;
  const SourceWatch& source_;
  const RunRecord& record_;
  WebStatus status_;
  std::deque<int> recent_;
  TTimer timer_{nullptr};
};
