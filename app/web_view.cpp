/*
 * Answers the station's web routes from the state last published. The station hands in status and
 * pictures with PublishStatus and PublishPictures and collects commands with TakeCommands, while
 * the server's thread reads through Respond and NextStreamPart; mutex_ guards what both sides
 * share. Pictures are made on demand: a request raises pictures_wanted_ and is told to come again
 * until newer ones are published. Commands are only queued here, once the token matches, and are
 * left for the caller of TakeCommands.
 */
#include "app/web_view.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "app/jpeg_writer.h"
#include "app/web_page.h"

namespace {

constexpr int kJpegQuality = 80;

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // Room for the six characters of the escape and the final NUL.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* Bool(bool value) {
  return value ? "true" : "false";
}

HttpResponse Text(int status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(text) + "\n";
  return response;
}

HttpResponse Asset(std::string_view body, const char* type) {
  HttpResponse response;
  response.content_type = type;
  response.body = std::string(body);
  return response;
}

}  // namespace

// Written by hand in a fixed order. Texts go through Quoted; last_count and last_pulse are null
// until there is one to tell.
std::string StatusJson(const WebStatus& s) {
  std::string json = "{\"frames_handled\":" + std::to_string(s.frames_handled);
  json += ",\"last_count\":";
  if (s.counted)
    json += "{\"frame\":" + std::to_string(s.count_frame) +
            ",\"dark_pixels\":" + std::to_string(s.dark_pixels) +
            ",\"in_band\":" + Bool(s.in_band) + "}";
  else
    json += "null";
  json += ",\"band\":{\"lower\":" + std::to_string(s.band_lower) +
          ",\"upper\":" + std::to_string(s.band_upper) + "}";
  json += ",\"threshold\":" + std::to_string(s.threshold);
  // The std::string is needed here: two char pointers cannot be joined with +.
  json += std::string(",\"auto_mode\":") + Bool(s.auto_mode);
  json += std::string(",\"lens_line\":{\"up\":") + Bool(s.lens_line_up) +
          ",\"reason\":" + Quoted(s.lens_line_reason) + "}";
  json += std::string(",\"frames_arriving\":") + Bool(s.frames_arriving);
  json += ",\"last_pulse\":";
  if (s.pulsed)
    json += "{\"frame\":" + std::to_string(s.pulse_frame) +
            ",\"direction\":" + Quoted(s.pulse_direction) + ",\"fate\":" + Quoted(s.pulse_fate) +
            "}";
  else
    json += "null";
  json += ",\"lens_reconnects\":" + std::to_string(s.lens_reconnects);
  json += ",\"source_recoveries\":" + std::to_string(s.source_recoveries);
  json += ",\"reversals\":" + std::to_string(s.reversals);
  json += ",\"recent_counts\":[";
  for (std::size_t i = 0; i < s.recent_counts.size(); ++i) {
    // A comma goes before each number but the first, so an empty list gives [].
    if (i) json += ',';
    json += std::to_string(s.recent_counts[i]);
  }
  json += "]";
  json += std::string(",\"control\":") + Bool(s.control);
  json += ",\"summary\":" + Quoted(s.summary);
  return json + "}";
}

// The text sent back when a command is queued; "?" is for a value outside the enum's names.
const char* ActionName(WebAction action) {
  switch (action) {
    case WebAction::Tele:
      return "TELE";
    case WebAction::Wide:
      return "WIDE";
    case WebAction::ZoomStop:
      return "ZOOM STOP";
    case WebAction::AutoOn:
      return "AUTO ZOOM";
    case WebAction::AutoOff:
      return "STOP";
  }
  return "?";
}

// Goes through all of `expected` without stopping at the first difference, so that the time taken
// does not tell how many characters were right. The sizes are compared apart, so a longer text
// that merely begins with the secret fails.
bool SameSecret(const std::string& given, const std::string& expected) {
  unsigned char differ = given.size() != expected.size() ? 1 : 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    differ |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return differ == 0;
}

WebView::WebView(std::string token) : token_(std::move(token)) {}

void WebView::PublishStatus(std::string json) {
  const std::lock_guard lock(mutex_);
  status_json_ = std::move(json);
  // Raised on each publish, even of an unchanged text; NextStreamPart compares it with what a
  // stream has seen.
  ++status_number_;
}

void WebView::PublishPictures(WebPicture colour, WebPicture counted) {
  // Cleared before the new pictures are stored, so that a request which still finds the old ones
  // raises it again and is not forgotten.
  pictures_wanted_.store(false, std::memory_order_relaxed);
  auto colour_shared = std::make_shared<const WebPicture>(std::move(colour));
  auto counted_shared = std::make_shared<const WebPicture>(std::move(counted));
  // One time for both pictures: that of publishing, which Picture compares with the request's.
  const auto now = Clock::now();
  const std::lock_guard lock(mutex_);
  // The old number is read before the assignment, so it goes up by one and makes the cached JPEG
  // stale.
  colour_ = {std::move(colour_shared), now, colour_.number + 1};
  counted_ = {std::move(counted_shared), now, counted_.number + 1};
}

std::vector<WebCommand> WebView::TakeCommands() {
  const std::lock_guard lock(mutex_);
  // Leaves an empty queue, so each command is handed out once, in the order it came.
  return std::exchange(commands_, {});
}

// A stream that fell behind gets the newest status only. A part is one data line ended by an empty
// line, so the JSON must hold no line break; Quoted escapes those in its texts.
std::optional<std::string> WebView::NextStreamPart(std::uint64_t& seen) {
  const std::lock_guard lock(mutex_);
  if (status_number_ == seen) return std::nullopt;
  seen = status_number_;
  return "data: " + status_json_ + "\n\n";
}

HttpResponse WebView::Respond(const HttpRequest& request) {
  struct Route {
    const char* method;
    const char* path;
  };
  static constexpr Route kRoutes[] = {
      {"GET", "/"},
      {"GET", "/app.js"},
      {"GET", "/app.css"},
      {"GET", "/events"},
      {"GET", "/status.json"},
      {"GET", "/snapshot.jpg"},
      {"GET", "/counted.jpg"},
      {"POST", "/lens/tele"},
      {"POST", "/lens/wide"},
      {"POST", "/lens/stop"},
      {"POST", "/auto/on"},
      {"POST", "/auto/off"},
  };
  // Path and method are settled against the table first, so the tests further down look at the
  // path alone.
  const Route* route = nullptr;
  for (const Route& r : kRoutes)
    if (request.path == r.path) route = &r;
  if (!route) return Text(404, "no such page");
  if (request.method != route->method) {
    HttpResponse response = Text(405, std::string("only ") + route->method + " here");
    // HTTP wants a 405 to name the methods that are allowed.
    response.headers.emplace_back("Allow", route->method);
    return response;
  }
  const std::string& path = request.path;
  if (path == "/") return Asset(WebPageHtml(), "text/html; charset=utf-8");
  if (path == "/app.js") return Asset(WebPageScript(), "text/javascript; charset=utf-8");
  if (path == "/app.css") return Asset(WebPageStyle(), "text/css; charset=utf-8");
  if (path == "/status.json") {
    const std::lock_guard lock(mutex_);
    return Asset(status_json_, "application/json");
  }
  if (path == "/events") {
    HttpResponse response = Asset({}, "text/event-stream");
    // Tells the browser to wait 1000 ms before connecting again after the stream is lost.
    response.body = "retry: 1000\n\n";
    response.stream = true;
    return response;
  }
  if (path == "/snapshot.jpg") return Picture(request, false);
  if (path == "/counted.jpg") return Picture(request, true);
  if (path == "/lens/tele") return Command(request, WebAction::Tele);
  if (path == "/lens/wide") return Command(request, WebAction::Wide);
  if (path == "/lens/stop") return Command(request, WebAction::ZoomStop);
  if (path == "/auto/on") return Command(request, WebAction::AutoOn);
  // Only /auto/off is left here. A route added to the table needs its own test above, or it would
  // end up as this command.
  return Command(request, WebAction::AutoOff);
}

// A picture taken after the request came: the station copies one only when asked.
HttpResponse WebView::Picture(const HttpRequest& request, bool counted) {
  Published published;
  {
    const std::lock_guard lock(mutex_);
    // Copies the shared pointer only, so the picture stays alive for encoding without the lock
    // even if a newer one replaces it.
    published = counted ? counted_ : colour_;
  }
  // A picture published before the request was whole does not count, so each new request waits for
  // a fresh one.
  if (!published.picture || published.taken < request.received) {
    pictures_wanted_.store(true, std::memory_order_relaxed);
    HttpResponse response;
    response.later = true;
    return response;
  }
  // Used without the lock, since Respond runs on the server's thread alone.
  Compressed& cache = counted ? counted_jpeg_ : colour_jpeg_;
  // Encoded once per published number, so several requests waiting for the same picture share the
  // work.
  if (cache.number != published.number) {
    const WebPicture& p = *published.picture;
    cache = {published.number, EncodeJpeg(p.rgb, p.width, p.height, kJpegQuality)};
  }
  if (cache.jpeg.empty()) return Text(503, "no picture yet");
  return Asset(cache.jpeg, "image/jpeg");
}

// Answers 403 when control is off, 401 without a token, 403 for a wrong one, and 503 when the
// queue is full. The 202 says only that the command is queued, not that it was carried out.
HttpResponse WebView::Command(const HttpRequest& request, WebAction action) {
  if (token_.empty())
    return Text(403, "control is off: the station was started without --web-control");
  const auto it = request.headers.find("authorization");
  if (it == request.headers.end()) {
    HttpResponse response = Text(401, "this needs the control token (Authorization: Bearer ...)");
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
  }
  const std::string& value = it->second;
  // The scheme's name is case-insensitive.
  bool bearer = value.size() > 7 && value[6] == ' ';
  for (std::size_t i = 0; bearer && i < 6; ++i)
    bearer = std::tolower(static_cast<unsigned char>(value[i])) == "bearer"[i];
  if (!bearer || !SameSecret(value.substr(7), token_)) return Text(403, "wrong control token");
  {
    const std::lock_guard lock(mutex_);
    // Tested and added under one lock, so the queue stays within its limit when nobody collects
    // the commands.
    if (commands_.size() >= kMaxWaitingCommands) return Text(503, "too many requests waiting");
    commands_.push_back({action, request.peer});
  }
  return Text(202, ActionName(action));
}
