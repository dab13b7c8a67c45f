#include "app/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <limits>

namespace {

template <class T>
bool ParseNumber(const std::string& text, T min, T max, T& out) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < min || value > max) return false;
  out = value;
  return true;
}

// LOW:HIGH, both whole numbers, 0 <= LOW < HIGH.
bool ParseBand(const std::string& text, analysis::Band& out) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  analysis::Band band;
  const int max = std::numeric_limits<int>::max();
  if (!ParseNumber<int>(text.substr(0, colon), 0, max - 1, band.lower) ||
      !ParseNumber<int>(text.substr(colon + 1), 1, max, band.upper) || band.lower >= band.upper)
    return false;
  out = band;
  return true;
}

// [ADDRESS:]PORT as the metrics server takes it: ADDRESS:PORT, an IPv6 address in brackets.
// A bare port binds loopback only: reaching the station from elsewhere takes an address given on
// purpose. Empty when the text is not one.
std::string MetricsListen(const std::string& text) {
  const auto colon = text.rfind(':');
  std::string address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
  int port = 0;
  if (!ParseNumber<int>(port_text, 1, 65535, port)) return {};
  unsigned char binary[16];
  const bool v6 = address.size() > 2 && address.front() == '[' && address.back() == ']';
  const bool ok =
      v6 ? inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), binary) == 1
         : inet_pton(AF_INET, address.c_str(), binary) == 1;
  return ok ? address + ":" + std::to_string(port) : std::string();
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  Options& o = result.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool has_inline_value = false;
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_inline_value = true;
      }
    }
    auto take_value = [&](std::string& out) {
      if (has_inline_value) {
        out = value;
      } else if (i + 1 < args.size()) {
        out = args[++i];
      } else {
        result.error = "option " + arg + " needs a value";
        return false;
      }
      if (out.empty()) {
        result.error = "option " + arg + " needs a value";
        return false;
      }
      return true;
    };
    auto flag = [&](bool& out) {
      if (has_inline_value) {
        result.error = "option " + arg + " takes no value";
        return false;
      }
      out = true;
      return true;
    };
    bool ok = true;
    std::string text;
    if (arg == "--source") {
      ok = take_value(o.source);
    } else if (arg == "--serial") {
      ok = take_value(o.serial);
    } else if (arg == "--auto") {
      ok = flag(o.auto_mode);
    } else if (arg == "--unpaced") {
      ok = flag(o.unpaced);
    } else if (arg == "--frames") {
      ok = take_value(text);
      if (ok && !ParseNumber<long long>(text, 1, std::numeric_limits<long long>::max(), o.frames)) {
        result.error = "--frames needs a whole number of at least 1, not '" + text + "'";
        ok = false;
      }
    } else if (arg == "--pulse-ms") {
      ok = take_value(text);
      if (ok && !ParseNumber<int>(text, 0, 10000, o.pulse_ms)) {
        result.error = "--pulse-ms needs a whole number from 0 to 10000, not '" + text + "'";
        ok = false;
      }
    } else if (arg == "--threshold") {
      ok = take_value(text);
      if (ok && !ParseNumber<int>(text, 0, 254, o.tuning.threshold)) {
        result.error = "--threshold needs a whole number from 0 to 254, not '" + text + "'";
        ok = false;
      }
    } else if (arg == "--band") {
      ok = take_value(text);
      if (ok && !ParseBand(text, o.tuning.band)) {
        result.error =
            "--band needs LOW:HIGH, whole numbers with 0 <= LOW < HIGH, not '" + text + "'";
        ok = false;
      }
    } else if (arg == "--settle-frames") {
      ok = take_value(text);
      if (ok && !ParseNumber<int>(text, 0, 100, o.tuning.settle_frames)) {
        result.error = "--settle-frames needs a whole number from 0 to 100, not '" + text + "'";
        ok = false;
      }
    } else if (arg == "--sim-delay") {
      ok = take_value(text);
      if (ok && !ParseNumber<int>(text, 0, 30, o.sim_delay)) {
        result.error = "--sim-delay needs a whole number from 0 to 30, not '" + text + "'";
        ok = false;
      }
    } else if (arg == "--record") {
      ok = take_value(o.record);
    } else if (arg == "--screenshot") {
      ok = take_value(o.screenshot);
    } else if (arg == "--metrics") {
      ok = take_value(text);
      if (ok && (o.metrics = MetricsListen(text)).empty()) {
        result.error =
            "--metrics needs [ADDRESS:]PORT (an IPv4 address or [IPv6], a port "
            "from 1 to 65535), not '" +
            text + "'";
        ok = false;
      }
    } else if (arg == "--list-devices") {
      ok = flag(o.list_devices);
    } else if (arg == "--help" || arg == "-h") {
      ok = flag(o.help);
    } else if (arg == "--version") {
      ok = flag(o.version);
    } else {
      result.error =
          (arg.rfind("-", 0) == 0 ? "unknown option '" : "unexpected argument '") + args[i] + "'";
      ok = false;
    }
    if (!ok) return result;
  }
  return result;
}

std::string UsageText(const std::string& program) {
  return "usage: " + program + R"( [OPTION]...
Shows live video, counts the dark pixels of every frame (red at or below 60) and drives a
motor zoom lens over a serial line so that the dark area stays between 11000 and 13000 pixels
(both can be set, see --threshold and --band).

  --source SOURCE   where frames come from (default /dev/video0):
                      /dev/videoN          a V4L2 capture card or camera
                      FILE or URI          a video file or stream, played at its own rate
                      IMAGE.png|.jpg|...   a still image, repeated at 29.97 frames per second
                      frames/%03d.png      an image sequence, one image per frame
                      test:PATTERN         a test pattern (test:smpte, test:ball, ...)
                      sim                  the simulated scene, seen through the simulated lens
                    the video and image formats it plays, and the Debian packages that
                    bring them: man autozoom (FORMATS), or the README's source table
  --serial DEVICE   the lens controller's serial device (default /dev/ttyS0, that is COM1);
                    with --source sim and no --serial, the simulated lens controller
  --auto            start in automatic mode, as if AUTO ZOOM had been clicked
  --frames N        quit after N frames have been handled (exit 3 if the source ends first)
  --record FILE     write frame,seconds,dark_pixels,pulse for every analysed frame (CSV)
  --screenshot FILE save a PNG of the window when the program quits
  --pulse-ms MS     length of a zoom pulse in milliseconds (default 10)
  --threshold N     red above N is bright, N from 0 to 254 (default 60)
  --band LOW:HIGH   LOW or fewer dark pixels give a tele pulse, HIGH or more a wide pulse
                    (whole numbers, 0 <= LOW < HIGH; default 11000:13000)
  --settle-frames N after a pulse, the next N frames are counted but start no pulse
                    (0 to 100, default 0); set it to the camera's latency in frames
  --sim-delay N     with --source sim, the scene shows the zoom as it was N frames ago,
                    like a camera with latency (0 to 30, default 0)
  --unpaced         frames as fast as the source can make them (files, images, patterns, sim)
  --metrics [ADDRESS:]PORT
                    serve live metrics for Prometheus at http://ADDRESS:PORT/metrics;
                    a port alone listens on 127.0.0.1 only
  --list-devices    list the capture devices and serial ports of this machine, then quit
  --help            show this text
  --version         show the version

Exit status: 0 normal end, 1 the station could not start or a file (--record,
--screenshot) could not be written, 2 wrong options,
3 the source ended before --frames was reached.
)";
}
