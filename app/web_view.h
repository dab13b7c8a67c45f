#pragma once
// The station's web view: its routes, and what the main thread publishes for them. The main
// thread hands over copies (the state as JSON, the pictures) under a lock; the server's thread
// answers from them and never touches the station. Requests to move the lens wait in a queue
// for the main thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/web_server.h"

struct WebPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // three bytes a pixel, rows from the top
};

// What GET /status.json says (docs/WEB.md names every field).
struct WebStatus {
  long long frames_handled = 0;
  bool counted = false;  // a frame was counted: the next three hold
  long long count_frame = 0;
  int dark_pixels = 0;
  bool in_band = false;
  int band_lower = 0, band_upper = 0, threshold = 0;
  bool auto_mode = false;
  bool lens_line_up = false;
  std::string lens_line_reason;  // while it is down
  bool frames_arriving = false;
  bool pulsed = false;  // a pulse was asked for: the next three hold
  long long pulse_frame = 0;
  std::string pulse_direction;  // tele, wide
  std::string pulse_fate;       // whole, failed, skipped, line-down
  long long lens_reconnects = 0, source_recoveries = 0, reversals = 0;
  std::string summary;
  std::vector<int> recent_counts;  // oldest first
  bool control = false;            // the lens may be driven from the page
};

std::string StatusJson(const WebStatus& status);

enum class WebAction { Tele, Wide, ZoomStop, AutoOn, AutoOff };
// The window's button the action is: TELE, WIDE, ZOOM STOP, AUTO ZOOM, STOP.
const char* ActionName(WebAction action);

struct WebCommand {
  WebAction action;
  std::string peer;  // who asked
};

class WebView : public HttpHandler {
 public:
  using Clock = std::chrono::steady_clock;
  // `token` empty: nothing may be driven from the page.
  explicit WebView(std::string token);

  bool Controllable() const { return !token_.empty(); }
  static constexpr std::size_t kMaxWaitingCommands = 16;

  // The main thread's side.
  void PublishStatus(std::string json);
  // True once a client asked for a picture since the last pictures were published.
  bool PicturesWanted() const { return pictures_wanted_.load(std::memory_order_relaxed); }
  void PublishPictures(WebPicture colour, WebPicture counted);
  std::vector<WebCommand> TakeCommands();

  // The server's side.
  HttpResponse Respond(const HttpRequest& request) override;
  std::optional<std::string> NextStreamPart(std::uint64_t& seen) override;

 private:
  struct Published {
    std::shared_ptr<const WebPicture> picture;
    Clock::time_point taken;
    std::uint64_t number = 0;
  };
  // Compressed once per published picture, on the server's thread.
  struct Compressed {
    std::uint64_t number = 0;
    std::string jpeg;
  };
  HttpResponse Picture(const HttpRequest& request, bool counted);
  HttpResponse Command(const HttpRequest& request, WebAction action);

  const std::string token_;
  mutable std::mutex mutex_;
  std::string status_json_ = "{}";
  std::uint64_t status_number_ = 0;
  Published colour_, counted_;
  std::vector<WebCommand> commands_;
  std::atomic<bool> pictures_wanted_{false};
  Compressed colour_jpeg_, counted_jpeg_;  // the server's thread only
};

// Equal texts, in a time that depends on `expected`'s length alone.
bool SameSecret(const std::string& given, const std::string& expected);
