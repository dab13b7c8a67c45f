#pragma once
// The web view (--web, --web-control): starting it, and on the main thread, once per tick,
// carrying out what the page asked for through the station's own buttons, then publishing the
// station's status and (when asked) its pictures.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/exit_status.h"
#include "app/metrics.h"
#include "app/station_status.h"
#include "app/web_server.h"
#include "app/web_view.h"
#include "station/frame_report.h"

struct Options;
class StationControl;

// The web view as the main thread sees it: where the status and the pictures go, and where the
// commands from afar wait for it.
class WebFront {
 public:
  virtual ~WebFront() = default;
  virtual bool Controllable() const = 0;
  virtual std::vector<WebCommand> TakeCommands() = 0;
  virtual void PublishStatus(std::string json) = 0;
  // True once a client asked for a picture since the last pictures were published.
  virtual bool PicturesWanted() const = 0;
  virtual void PublishPictures(WebPicture colour, WebPicture counted) = 0;
  // What was published is there for the clients waiting for it.
  virtual void Published() = 0;
};

struct WebService : WebFront {
  WebService(std::string token, const StationMetrics* metrics)
      : view(std::move(token)),
        route(metrics ? std::make_unique<MetricsRoute>(*metrics, &view) : nullptr) {}
  WebView view;
  std::unique_ptr<MetricsRoute> route;  // /metrics too, when it is served here
  std::unique_ptr<WebServer> server;    // stopped and joined first
  ~WebService() override { server.reset(); }

  bool Controllable() const override { return view.Controllable(); }
  std::vector<WebCommand> TakeCommands() override { return view.TakeCommands(); }
  void PublishStatus(std::string json) override { view.PublishStatus(std::move(json)); }
  bool PicturesWanted() const override { return view.PicturesWanted(); }
  void PublishPictures(WebPicture colour, WebPicture counted) override {
    view.PublishPictures(std::move(colour), std::move(counted));
  }
  void Published() override {
    if (server) server->Wake();
  }
};

// The web view of `options`, or null with the exit status in `failed` (the reason said in one
// line): a token file refused is a usage error, an address that cannot be had a failed start.
// `metrics` (outliving the service) are served too when --metrics names the same address.
std::unique_ptr<WebService> StartWeb(const Options& options, std::optional<ExitStatus>& failed,
                                     const StationMetrics* metrics = nullptr);

// What the web view says of the station's status, with the counts of its chart.
WebStatus WebStatusOf(const StationStatus& status, std::vector<int> recent_counts, bool control);

class WebWatch : public StatusReader, public FrameReport {
 public:
  // `web` and `station` outlive it.
  WebWatch(WebFront& web, StationControl& station) : web_(web), station_(station) {}
  // Told of every frame by the record: the chart's counts.
  void FrameHandled(const FrameOutcome& frame) override;
  // The page's requests, in the order they came, as the window's own buttons.
  void BeforeStatus() override;
  void StatusMade(const StationStatus& status) override;

  static constexpr std::size_t kRecentCounts = 300;

 private:
  void CarryOut(const WebCommand& command);

  WebFront& web_;
  StationControl& station_;
  std::deque<int> recent_;
};
