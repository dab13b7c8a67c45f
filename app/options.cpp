#include "options.h"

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
    } else if (arg == "--record") {
      ok = take_value(o.record);
    } else if (arg == "--screenshot") {
      ok = take_value(o.screenshot);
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
motor zoom lens over a serial line so that the dark area stays between 11000 and 13000 pixels.

  --source SOURCE   where frames come from (default /dev/video0):
                      /dev/videoN          a V4L2 capture card or camera
                      FILE or URI          a video file or stream, played at its own rate
                      IMAGE.png|.jpg       a still image, repeated at 29.97 frames per second
                      frames/%03d.png      an image sequence, one image per frame
                      test:PATTERN         a test pattern (test:smpte, test:ball, ...)
                      sim                  the simulated scene, seen through the simulated lens
  --serial DEVICE   the lens controller's serial device (default /dev/ttyS0, that is COM1);
                    with --source sim and no --serial, the simulated lens controller
  --auto            start in automatic mode, as if AUTO ZOOM had been clicked
  --frames N        quit after N frames have been handled (exit 3 if the source ends first)
  --record FILE     write frame,seconds,dark_pixels,pulse for every analysed frame (CSV)
  --screenshot FILE save a PNG of the window when the program quits
  --pulse-ms MS     length of a zoom pulse in milliseconds (default 10)
  --unpaced         frames as fast as the source can make them (files, images, patterns, sim)
  --list-devices    list the capture devices and serial ports of this machine, then quit
  --help            show this text
  --version         show the version

Exit status: 0 normal end, 1 the station could not start, 2 wrong options,
3 the source ended before --frames was reached.
)";
}
