/*
 * Starts the web service the options ask for and, on the main thread, links the running station to
 * the web view. FrameHandled keeps the latest count and pulse in status_ and recent_ as frames
 * come. Look, run by the timer, first carries out waiting commands, then fills in the rest of
 * status_ and publishes it, with pictures when wanted. The service must have its server running
 * before a WebWatch is made, because the constructor already calls Look, which wakes it.
 */
#include "app/web_watch.h"

#include "app/control_token.h"
#include "app/options.h"
#include "app/run_record.h"
#include "app/source_watch.h"
#include "cardlib/kxconfig.h"
#include "platform/application.h"
#include "platform/log.h"
#include "station/Unit1.h"

namespace {

// What a canvas shows in its top-left width x height pixels.
WebPicture CopyCanvas(const TCanvas* canvas, int width, int height) {
  WebPicture picture;
  // A failed copy returns with width and height still 0; the size is set only once the pixels are
  // there.
  if (!canvas->CopyRgb(width, height, picture.rgb)) return picture;
  picture.width = width;
  picture.height = height;
  return picture;
}

}  // namespace

// Null with `failed` untouched means no web view was asked for, so the caller must look at
// `failed` to tell that from an error.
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
  // The route for metrics is made only when both options hold the same address.
  const bool with_metrics = metrics && options.metrics == options.web;
  auto web = std::make_unique<WebService>(std::move(token), with_metrics ? metrics : nullptr);
  std::string error;
  // The handler passed here lives inside *web, whose heap address stays the same when the pointer
  // is returned.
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

WebWatch::WebWatch(WebService& web, TForm1& form, const SourceWatch& source,
                   const RunRecord& record)
    : web_(web), form_(form), source_(source), record_(record) {
  timer_.SetInterval(100);
  timer_.OnTimer = [this](TObject*) { Look(); };
  Look();
}

void WebWatch::FrameHandled(const FrameOutcome& frame) {
  // The two parts are updated independently: a count at frame 41 without a pulse leaves
  // pulse_frame at, say, 40.
  if (frame.analysed) {
    status_.counted = true;
    status_.count_frame = record_.FramesHandled();
    status_.dark_pixels = frame.dark_pixels;
    status_.in_band = frame.in_band;
    recent_.push_back(frame.dark_pixels);
    // One value in, at most one out: the 301st count drops the oldest and leaves 300.
    if (recent_.size() > kRecentCounts) recent_.pop_front();
  }
  if (frame.pulse != analysis::Pulse::None) {
    status_.pulsed = true;
    status_.pulse_frame = record_.FramesHandled();
    status_.pulse_direction = PulseWord(frame.pulse);
    status_.pulse_fate = PulseSentWord(frame.sent);
  }
}

void WebWatch::Look() {
  // Commands go first, so the state read below is taken after their handlers ran.
  for (const WebCommand& command : web_.view.TakeCommands()) CarryOut(command);
  WebStatus& s = status_;
  s.frames_handled = record_.FramesHandled();
  s.band_lower = form_.Tuning().band.lower;
  s.band_upper = form_.Tuning().band.upper;
  s.threshold = form_.Tuning().threshold;
  s.auto_mode = form_.AutoMode();
  s.lens_line_up = form_.LensLineUp();
  s.lens_line_reason = s.lens_line_up ? "" : form_.LensLineReason();
  // An ended file or sequence brings no more frames either.
  s.frames_arriving = kxSourceStalled() == 0 && !source_.Ended();
  s.lens_reconnects = form_.LensReconnects();
  s.source_recoveries = source_.Recoveries();
  s.reversals = record_.Reversals();
  s.summary = record_.Summary();
  s.recent_counts.assign(recent_.begin(), recent_.end());
  s.control = web_.view.Controllable();
  web_.view.PublishStatus(StatusJson(s));
  // Nothing is copied while nobody looks at the pictures.
  if (web_.view.PicturesWanted()) {
    const int width = form_.PaintBox1->Width(), height = form_.PaintBox1->Height();
    TBitmap* counted = form_.Kavex1->GetBitmap();
    // The counted picture has its bitmap's own size, which need not be the paint box's.
    web_.view.PublishPictures(CopyCanvas(form_.PaintBox1->Canvas(), width, height),
                              CopyCanvas(counted->Canvas(), counted->Width(), counted->Height()));
  }
  // Last, so that a woken server finds this pass's status and pictures already published.
  web_.server->Wake();
}

// As the window's button: the same handler, so the same pulse path, record and metrics.
void WebWatch::CarryOut(const WebCommand& command) {
  LogFormat(LogPriority::Info, "%s from %s\n", ActionName(command.action), command.peer.c_str());
  GuardedCall(&form_, [&] {
    // Without a default, a new WebAction does nothing here until it gets a case.
    switch (command.action) {
      case WebAction::Tele:
        form_.Button1Click(form_.Button1);
        break;
      case WebAction::Wide:
        form_.Button2Click(form_.Button2);
        break;
      case WebAction::ZoomStop:
        form_.Button5Click(form_.Button5);
        break;
      case WebAction::AutoOn:
        form_.Button3Click(form_.Button3);
        break;
      case WebAction::AutoOff:
        form_.Button4Click(form_.Button4);
        break;
    }
  });
}
