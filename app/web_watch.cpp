#include "app/web_watch.h"

#include "app/control_token.h"
#include "app/options.h"
#include "platform/application.h"
#include "platform/log.h"
#include "station/station_control.h"

namespace {

WebPicture ForTheWeb(StationPicture picture) {
  return {picture.width, picture.height, std::move(picture.rgb)};
}

}  // namespace

std::unique_ptr<WebService> StartWeb(const Options& options, std::optional<ExitStatus>& failed,
                                     const StationMetrics* metrics) {
  std::string token;
  if (!options.web_control.empty()) {
    std::string error;
    if (options.web.empty()) {
      LogFormat(LogPriority::Error, "%s: --web-control needs --web\n", kProgramName);
      failed = ExitStatus::Usage;
      return nullptr;
    }
    if (!ReadControlToken(options.web_control, token, error)) {
      LogFormat(LogPriority::Error, "%s: --web-control %s: %s\n", kProgramName,
                options.web_control.c_str(), error.c_str());
      failed = ExitStatus::Usage;
      return nullptr;
    }
  }
  if (options.web.empty()) return nullptr;
  const bool with_metrics = metrics && options.metrics == options.web;
  auto web = std::make_unique<WebService>(std::move(token), with_metrics ? metrics : nullptr);
  std::string error;
  web->server =
      WebServer::Start(options.web, web->route ? static_cast<HttpHandler&>(*web->route) : web->view,
                       error, options.web_hosts);
  if (!web->server) {
    LogFormat(LogPriority::Error, "%s: cannot serve the web view on %s: %s\n", kProgramName,
              options.web.c_str(), error.c_str());
    failed = DecideExitStatus({.start_failed = true});
    return nullptr;
  }
  return web;
}

WebStatus WebStatusOf(const StationStatus& status, std::vector<int> recent_counts, bool control) {
  WebStatus w;
  w.frames_handled = status.figures.handled;
  if (status.last_count) {
    w.counted = true;
    w.count_frame = status.last_count->frame;
    w.dark_pixels = status.last_count->dark_pixels;
    w.in_band = status.last_count->in_band;
  }
  w.band_lower = status.band.lower;
  w.band_upper = status.band.upper;
  w.threshold = status.threshold;
  w.pulse_ms = status.pulse_length.count();
  w.auto_mode = status.auto_mode;
  w.auto_wanted = status.auto_wanted;
  w.lens_line_up = status.lens_line_up;
  w.lens_line_reason = status.lens_line_reason;
  w.frames_arriving = status.frames_arriving;
  w.last_frame_age_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(status.frame_age).count();
  if (status.last_pulse) {
    w.pulsed = true;
    w.pulse_frame = status.last_pulse->frame;
    w.pulse_direction = PulseWord(status.last_pulse->direction);
    w.pulse_fate = PulseSentWord(status.last_pulse->fate);
  }
  w.lens_reconnects = status.lens_reconnects;
  w.source_recoveries = status.source.recoveries;
  w.reversals = status.figures.reversals;
  w.record = status.record.open;
  w.record_writing = status.record.writing;
  w.record_rows_lost = status.record.rows_lost;
  w.summary = status.summary;
  w.recent_counts = std::move(recent_counts);
  w.control = control;
  return w;
}

void WebWatch::FrameHandled(const FrameOutcome& frame) {
  if (!frame.analysed) return;
  recent_.push_back(frame.dark_pixels);
  if (recent_.size() > kRecentCounts) recent_.pop_front();
}

void WebWatch::BeforeStatus() {
  for (const WebCommand& command : web_.TakeCommands()) CarryOut(command);
}

void WebWatch::StatusMade(const StationStatus& status) {
  web_.PublishStatus(StatusJson(
      WebStatusOf(status, std::vector<int>(recent_.begin(), recent_.end()), web_.Controllable())));
  // Nothing is copied while nobody looks at the pictures.
  if (web_.PicturesWanted())
    web_.PublishPictures(ForTheWeb(station_.ColourPicture()), ForTheWeb(station_.CountedPicture()));
  web_.Published();
}

// As the window's button: the same handler, so the same pulse path, record and metrics, and a
// command the line does not take is shown as the window shows it.
void WebWatch::CarryOut(const WebCommand& command) {
  LogFormat(LogPriority::Info, "%s from %s\n", ActionName(command.action), command.peer.c_str());
  GuardedCall(nullptr, [&] {
    switch (command.action) {
      case WebAction::Tele:
        station_.ZoomTele();
        break;
      case WebAction::Wide:
        station_.ZoomWide();
        break;
      case WebAction::ZoomStop:
        station_.ZoomStop();
        break;
      case WebAction::AutoOn:
        station_.SwitchAutoMode(true);
        break;
      case WebAction::AutoOff:
        station_.SwitchAutoMode(false);
        break;
    }
  });
}
