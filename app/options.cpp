/*
 * Turns command-line arguments into an Options by way of one table, whose rows hold an option's
 * name, help, range and the functions that store and show its value. ParseOptions walks the
 * arguments from left to right, finds the row for each and calls its take, which checks the text
 * before writing to the Options; a refusal becomes a message through RefusedValue. OptionsHelp
 * prints the same rows, with FillIn putting in ranges and defaults, so a range changed in a row
 * reaches both the check and the help.
 */
#include "app/options.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <limits>

namespace {

// Both limits are long long, the type ParseNumber works in, so a value too large for an int is
// refused by comparison before it is narrowed.
constexpr long long kMaxInt = std::numeric_limits<int>::max();
constexpr long long kMaxLong = std::numeric_limits<long long>::max();

// The whole text must be the number: "12x" stops at the x, so ptr is not end, and a leading space
// or plus sign fails as well. A number too big for long long comes back as an error in ec. On
// failure `out` keeps its old value.
bool ParseNumber(std::string_view text, long long min, long long max, long long& out) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < min || value > max) return false;
  out = value;
  return true;
}

// A whole number within the row's range, stored through `field`.
template <class T, T Options::*field>
bool TakeNumber(const OptionRow& row, std::string_view text, Options& o, std::string&) {
  long long value = 0;
  if (!ParseNumber(text, row.min, row.max, value)) return false;
  // The range check comes before this cast, so a row's max must fit T: the int rows stop at 30 and
  // 10080, and the long long row may go up to kMaxLong.
  o.*field = static_cast<T>(value);
  return true;
}
// The field is a template argument rather than a parameter, so that each instance is a plain
// function whose address fits the row's `show` pointer.
template <class T, T Options::*field>
std::string ShowNumber(const Options& o) {
  return std::to_string(o.*field);
}
// A whole number of milliseconds within the row's range.
template <std::chrono::milliseconds Options::*field>
bool TakeMilliseconds(const OptionRow& row, std::string_view text, Options& o, std::string&) {
  long long value = 0;
  if (!ParseNumber(text, row.min, row.max, value)) return false;
  o.*field = std::chrono::milliseconds(value);
  return true;
}
template <std::chrono::milliseconds Options::*field>
std::string ShowMilliseconds(const Options& o) {
  // The bare count, without a unit: the help text around {default} has to name milliseconds
  // itself.
  return std::to_string((o.*field).count());
}

// The threshold sits inside Options::tuning, which a pointer to a member of Options cannot reach,
// so this and TakeSettleFrames are written out instead of using TakeNumber.
bool TakeThreshold(const OptionRow& row, std::string_view text, Options& o, std::string&) {
  long long value = 0;
  if (!ParseNumber(text, row.min, row.max, value)) return false;
  o.tuning.threshold = static_cast<int>(value);
  return true;
}
bool TakeSettleFrames(const OptionRow& row, std::string_view text, Options& o, std::string&) {
  long long value = 0;
  if (!ParseNumber(text, row.min, row.max, value)) return false;
  o.tuning.settle_frames = static_cast<int>(value);
  return true;
}

// LOW:HIGH, both whole numbers, 0 <= LOW < HIGH; a LOW the frame cannot exceed would ask for a
// tele pulse on every frame.
bool TakeBand(const OptionRow& row, std::string_view text, Options& o, std::string& error) {
  // The first colon splits the text. A second one, as in 1:2:3, ends up in the HIGH part and makes
  // its ParseNumber fail.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  long long lower = 0, upper = 0;
  // LOW stops one short of the largest int so that a HIGH above it still fits. 11000:13000 passes,
  // while 13000:13000 is refused because the two must differ.
  if (!ParseNumber(text.substr(0, colon), 0, kMaxInt - 1, lower) ||
      !ParseNumber(text.substr(colon + 1), 1, kMaxInt, upper) || lower >= upper)
    return false;
  // Checked apart from the syntax so that the message can give the reason. Only LOW is held to the
  // frame's size; HIGH may lie beyond it.
  if (lower >= row.max) {
    error = "needs a LOW below " + std::to_string(row.max) +
            ", the pixels of one frame (a frame never holds more dark pixels than that, so every "
            "frame would call for a tele pulse), not " +
            Quoted(text);
    return false;
  }
  // Both ends are stored together after all checks, so a refused band leaves the earlier one
  // whole.
  o.tuning.band = {static_cast<int>(lower), static_cast<int>(upper)};
  return true;
}

// [ADDRESS:]PORT as the servers take it: ADDRESS:PORT, an IPv6 address in brackets.
// A bare port binds loopback only: reaching the station from elsewhere takes an address given on
// purpose.
template <std::string Options::*field>
bool TakeListen(const OptionRow&, std::string_view text, Options& o, std::string&) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // [::1]:8080 splits into [::1] and 8080. Without a port, [::1] splits inside the brackets and
  // "1]" fails as a number.
  const auto colon = text.rfind(':');
  const std::string address =
      colon == std::string_view::npos ? "127.0.0.1" : std::string(text.substr(0, colon));
  const std::string_view port_text =
      colon == std::string_view::npos ? text : text.substr(colon + 1);
  long long port = 0;
  // Port 0, which would let the system pick a port, is outside the range.
  if (!ParseNumber(port_text, 1, 65535, port)) return false;
  // Room for an IPv6 address, the larger of the two kinds. The bytes serve to check the text and
  // are then dropped.
  unsigned char binary[16];
  // inet_pton wants the address without brackets, so they are cut off for the check but stay in
  // the stored text. Host names fail here, as nothing is looked up.
  const bool v6 = address.size() > 2 && address.front() == '[' && address.back() == ']';
  const bool ok =
      v6 ? inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), binary) == 1
         : inet_pton(AF_INET, address.c_str(), binary) == 1;
  if (!ok) return false;
  // The port is written back from its number, so 08080 is stored as 8080. StartMetrics compares
  // two such strings to see whether metrics and web share an address.
  o.*field = address + ":" + std::to_string(port);
  return true;
}

// NAME, or several separated by commas (a settings file holds a key once): a host name or an
// address as a Host header gives it, an IPv6 address in brackets.
bool TakeWebHost(const OptionRow&, std::string_view text, Options& o, std::string&) {
  // Names gather here first, so that one bad name in the list refuses the whole value and leaves
  // web_hosts as it was.
  std::vector<std::string> names;
  for (bool more = true; more;) {
    const auto comma = text.find(',');
    // With no comma left, `comma` is npos, substr takes all the rest and the loop ends after this
    // name. "a," therefore yields a second, empty name, which is refused.
    more = comma != std::string_view::npos;
    std::string_view name = text.substr(0, comma);
    text = more ? text.substr(comma + 1) : std::string_view();
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Host names do not depend on case, so they are kept in lower case. The unsigned char matters:
    // tolower is undefined for negative values.
    std::string lower;
    for (unsigned char c : name) lower += static_cast<char>(std::tolower(c));
    const bool v6 = lower.size() > 2 && lower.front() == '[' && lower.back() == ']';
    unsigned char binary[16];
    if (v6 ? inet_pton(AF_INET6, lower.substr(1, lower.size() - 2).c_str(), binary) != 1
           : lower.empty() || lower.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") !=
                                  std::string::npos)
      return false;
    names.push_back(lower);
  }
  // Added to what is there, not put in its place: a repeated --web-host adds names, also to those
  // already in the Options that parsing started from.
  o.web_hosts.insert(o.web_hosts.end(), names.begin(), names.end());
  return true;
}

// Takes any text as it is; whether a file or device of that name can be used is not looked at
// here. ParseOptions has already turned away an empty value.
template <std::string Options::*field>
bool TakeText(const OptionRow&, std::string_view text, Options& o, std::string&) {
  o.*field = std::string(text);
  return true;
}
template <std::string Options::*field>
std::string ShowText(const Options& o) {
  return o.*field;
}
// An input the card lists; whether it has it is found out when it is opened.
bool TakeVideoInput(const OptionRow&, std::string_view text, Options& o, std::string&) {
  if (text.empty()) return false;
  o.video_input = std::string(text);
  return true;
}

// As --list-devices shows them (NTSC, PAL) or in lower case.
bool TakeVideoStandard(const OptionRow&, std::string_view text, Options& o, std::string&) {
  // The lower-case form is what gets stored, so PAL and pal both end up as pal and later code has
  // one spelling to compare with.
  std::string lower;
  for (unsigned char c : text) lower += static_cast<char>(std::tolower(c));
  if (lower != "ntsc" && lower != "pal") return false;
  o.video_standard = lower;
  return true;
}

// One settings file a run: a second --config would silently drop the first one's settings.
bool TakeConfig(const OptionRow&, std::string_view text, Options& o, std::string& error) {
  if (!o.config.empty()) {
    error = "may be given once, not again as " + Quoted(text) + " (the first was " +
            Quoted(o.config) + ")";
    return false;
  }
  o.config = std::string(text);
  return true;
}

// A flag can be switched on but not off: the value is ignored, and giving the option twice changes
// nothing.
template <bool Options::*field>
bool TakeFlag(const OptionRow&, std::string_view, Options& o, std::string&) {
  o.*field = true;
  return true;
}

// The order here is the order of the usage text. An empty value_name makes the option a flag that
// consumes no argument, and `take` must be set, as ParseOptions calls it without a check. A row
// whose help names {default} needs a `show`, or the default comes out blank. Designated
// initializers have to follow the order of the fields in OptionRow.
const OptionRow kRows[] = {
    {.name = "--source",
     .value_name = "SOURCE",
     .help = "where frames come from (default {default}):\n"
             "  /dev/videoN          a V4L2 capture card or camera\n"
             "  FILE or URI          a video file or stream, played at its own rate\n"
             "  IMAGE.png|.jpg|...   a still image, repeated at 29.97 frames per second\n"
             "  frames/%03d.png      an image sequence, one image per frame\n"
             "  test:PATTERN         a test pattern (test:smpte, test:ball, ...)\n"
             "  sim                  the simulated scene, seen through the simulated lens\n"
             "the video and image formats it plays, and the Debian packages that\n"
             "bring them: man autozoom (FORMATS), or docs/OPERATING.md",
     .take = TakeText<&Options::source>,
     .show = ShowText<&Options::source>},
    {.name = "--video-input",
     .value_name = "INPUT",
     .help = "the capture card's input (default {default}): composite (the first\n"
             "input named so, never the tuner), s-video, an input number or an\n"
             "input's name as --list-devices shows them",
     .needs = "composite, s-video, an input number or an input's name",
     .take = TakeVideoInput,
     .show = ShowText<&Options::video_input>},
    {.name = "--video-standard",
     .value_name = "STANDARD",
     .help = "the capture card's analog standard, ntsc or pal (default {default})",
     .needs = "ntsc or pal",
     .take = TakeVideoStandard,
     .show =
         [](const Options& o) {
           // An empty standard stands for the stored NTSC, so the help names ntsc instead of
           // showing nothing.
           return o.video_standard.empty() ? std::string("ntsc") : o.video_standard;
         }},
    {.name = "--serial",
     .value_name = "DEVICE",
     .help = "the lens controller's serial device (default /dev/ttyS0, that is COM1);\n"
             "with --source sim and no --serial, the simulated lens controller",
     .take = TakeText<&Options::serial>},
    {.name = "--auto",
     .help = "start in automatic mode, as if AUTO ZOOM had been clicked",
     .take = TakeFlag<&Options::auto_mode>},
    {.name = "--frames",
     .value_name = "N",
     .help = "quit after N frames have been handled (exit 3 if the source ends first)",
     .needs = "a whole number of at least {min}",
     .min = 1,
     .max = kMaxLong,
     .take = TakeNumber<long long, &Options::frames>},
    {.name = "--record",
     .value_name = "FILE",
     .help = "append a CSV row for every frame (strftime fields in FILE: UTC)",
     .take = TakeText<&Options::record>},
    {.name = "--screenshot",
     .value_name = "FILE",
     .help = "save a PNG of the window when the program quits",
     .take = TakeText<&Options::screenshot>},
    {.name = "--pulse-ms",
     .value_name = "MS",
     .help = "length of a zoom pulse in milliseconds ({min} to {max}, default {default})",
     .needs = "a whole number from {min} to {max}",
     .min = 0,
     .max = 10000,
     .take = TakeMilliseconds<&Options::pulse_length>,
     .show = ShowMilliseconds<&Options::pulse_length>},
    {.name = "--threshold",
     .value_name = "N",
     .help = "red above N is bright, N from {min} to {max} (default {default})",
     .needs = "a whole number from {min} to {max}",
     .min = 0,
     .max = 254,
     .take = TakeThreshold,
     .show = [](const Options& o) { return std::to_string(o.tuning.threshold); }},
    {.name = "--band",
     .value_name = "LOW:HIGH",
     .help = "LOW or fewer dark pixels give a tele pulse, HIGH or more a wide pulse\n"
             "(whole numbers, 0 <= LOW < HIGH, LOW below {max}, the pixels of a\n"
             "frame; default {default})",
     .needs = "LOW:HIGH, whole numbers with 0 <= LOW < HIGH",
     .min = 0,
     .max = analysis::kFramePixels,
     .take = TakeBand,
     .show =
         [](const Options& o) {
           // The same LOW:HIGH form that TakeBand reads.
           return std::to_string(o.tuning.band.lower) + ":" + std::to_string(o.tuning.band.upper);
         }},
    {.name = "--settle-frames",
     .value_name = "N",
     .help = "after a pulse, the next N frames are counted but start no pulse\n"
             "({min} to {max}, default {default}); set it to the camera's latency in frames",
     .needs = "a whole number from {min} to {max}",
     .min = 0,
     .max = 100,
     .take = TakeSettleFrames,
     .show = [](const Options& o) { return std::to_string(o.tuning.settle_frames); }},
    {.name = "--sim-delay",
     .value_name = "N",
     .help = "with --source sim, the scene shows the zoom as it was N frames ago,\n"
             "like a camera with latency ({min} to {max}, default {default})",
     .needs = "a whole number from {min} to {max}",
     .min = 0,
     .max = 30,
     .take = TakeNumber<int, &Options::sim_delay>,
     .show = ShowNumber<int, &Options::sim_delay>},
    {.name = "--unpaced",
     .help = "frames as fast as the source can make them (files, images, patterns, sim)",
     .take = TakeFlag<&Options::unpaced>},
    {.name = "--metrics",
     .value_name = "[ADDRESS:]PORT",
     .help = "serve live metrics for Prometheus at http://ADDRESS:PORT/metrics;\n"
             "a port alone listens on 127.0.0.1 only (see docs/UNATTENDED.md)",
     .needs = "[ADDRESS:]PORT (an IPv4 address or [IPv6], a port from 1 to 65535)",
     .take = TakeListen<&Options::metrics>},
    {.name = "--web",
     .value_name = "[ADDRESS:]PORT",
     .help = "serve the station's live view for a browser at http://ADDRESS:PORT/;\n"
             "a port alone listens on 127.0.0.1 only (see docs/WEB.md)",
     .needs = "[ADDRESS:]PORT (an IPv4 address or [IPv6], a port from 1 to 65535)",
     .take = TakeListen<&Options::web>},
    {.name = "--web-host",
     .value_name = "NAME",
     .help = "a name the web view and metrics answer to besides the address they\n"
             "listen on (repeatable); requests naming any other are refused",
     .needs = "a host name or address (an IPv6 address in brackets), or several with commas",
     .take = TakeWebHost},
    {.name = "--web-control",
     .value_name = "TOKENFILE",
     .help = "let the web view drive the lens and automatic mode for requests that\n"
             "carry the token held in TOKENFILE (a file only its owner may read)",
     .take = TakeText<&Options::web_control>},
    {.name = "--summary-every",
     .value_name = "MINUTES",
     .help = "print the summary every MINUTES minutes as well as at the end\n"
             "({min} to {max}, default {default}: only at the end)",
     .needs = "a whole number from {min} to {max}",
     .min = 0,
     .max = 10080,
     .take = TakeNumber<int, &Options::summary_every>,
     .show = ShowNumber<int, &Options::summary_every>},
    {.name = "--config",
     .value_name = "FILE",
     .help = "read settings from FILE: one key = value a line, the keys being these\n"
             "options' names without the dashes; an option given here wins",
     .take = TakeConfig,
     .command_line_only = true},
    {.name = "--list-devices",
     .help = "list the capture devices and serial ports of this machine, then quit",
     .take = TakeFlag<&Options::list_devices>,
     .command_line_only = true},
    {.name = "--help",
     .help = "show this text",
     .take = TakeFlag<&Options::help>,
     .command_line_only = true},
    {.name = "--version",
     .help = "show the version",
     .take = TakeFlag<&Options::version>,
     .command_line_only = true},
};

// The match is exact, so shortened names are not found. -h has no row of its own and is turned
// into --help first. The result points into the static table; null means no such option.
const OptionRow* FindRow(std::string_view name) {
  if (name == "-h") name = "--help";
  for (const OptionRow& row : kRows)
    if (row.name == name) return &row;
  return nullptr;
}

// The usage text's columns: options at 2, their help at 20.
constexpr std::size_t kHelpColumn = 20;

}  // namespace

// The span refers to the static table, so callers may keep it, and pointers to its rows, for the
// whole run.
std::span<const OptionRow> OptionTable() {
  return kRows;
}

// Makes one pass and does not look again at what it put in, so a default that itself held {min}
// would stay as it is. For --pulse-ms, "({min} to {max}, default {default})" becomes "(0 to 10000,
// default 10)".
std::string FillIn(const OptionRow& row, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Tries one placeholder at position i; on a match it adds the value and moves i past the key,
    // which is why the loop header has no step of its own.
    auto fill = [&](std::string_view key, const std::string& value) {
      if (text.substr(i, key.size()) != key) return false;
      out += value;
      i += key.size();
      return true;
    };
    if (fill("{min}", std::to_string(row.min)) || fill("{max}", std::to_string(row.max)) ||
        fill("{default}", row.show ? row.show(Options{}) : std::string()))
      continue;
    // Anything else is copied one byte at a time, including a brace that starts no known
    // placeholder.
    out += text[i++];
  }
  return out;
}

std::string Quoted(std::string_view text) {
  constexpr std::size_t kMostShown = 60;
  std::string quoted(1, '\'');
  if (text.size() <= kMostShown) {
    quoted.append(text);
    quoted.push_back('\'');
    return quoted;
  }
  // text[60] exists, because shorter texts have returned above. If a two-byte character fills
  // bytes 59 and 60, byte 60 is a continuation byte, so the cut moves back to 59 and the character
  // is left out whole.
  std::size_t cut = kMostShown;
  // Not inside a UTF-8 character: back to its first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  quoted.append(text.substr(0, cut));
  quoted.append("...' (");
  // The full size in bytes, not the part shown: 200 plain letters give the first 60 and "(200
  // bytes)".
  quoted.append(std::to_string(text.size()));
  quoted.append(" bytes)");
  return quoted;
}

// A reason from `take` wins over the row's general `needs` and must quote the value itself if it
// wants it shown. Without one, --sim-delay 40 gives "--sim-delay needs a whole number from 0 to
// 30, not '40'".
std::string RefusedValue(const OptionRow& row, std::string_view name, std::string_view value,
                         const std::string& error) {
  return std::string(name) + " " +
         (!error.empty() ? error : "needs " + FillIn(row, row.needs) + ", not " + Quoted(value));
}

// Stops at the first error, with the options taken up to then still in the result, so callers must
// look at `error` before using them. For a plain setting given twice, the later one wins.
ParseResult ParseOptions(const std::vector<std::string>& args, const Options& start) {
  ParseResult result;
  result.options = start;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool has_inline_value = false;
    // Long options alone may carry their value after an equals sign. The first one splits, so a
    // value can hold more of them: --record=a=b.csv gives a=b.csv.
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_inline_value = true;
      }
    }
    const OptionRow* row = FindRow(arg);
    if (!row) {
      // Quotes the argument as it was typed, with any =value part, since `arg` may have been cut
      // by now.
      result.error =
          (arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + Quoted(args[i]);
      return result;
    }
    if (row->value_name.empty()) {
      // The flag is tested rather than the value, so that --auto= is refused like --auto=yes.
      if (has_inline_value) {
        result.error = "option " + arg + " takes no value";
        return result;
      }
    } else {
      // The next argument is taken whatever it looks like, even with leading dashes, and the ++i
      // keeps the loop from reading it again as an option.
      if (!has_inline_value && i + 1 < args.size()) value = args[++i];
      // Catches a last option with nothing after it, --record= and an empty argument alike.
      if ((!has_inline_value && value.empty()) || value.empty()) {
        result.error = "option " + arg + " needs a value";
        return result;
      }
    }
    std::string error;
    if (!row->take(*row, value, result.options, error)) {
      // Uses the row's name, the one spelling in the table.
      result.error = RefusedValue(*row, row->name, value, error);
      return result;
    }
  }
  return result;
}

// Builds one block per row, each ending in a newline.
std::string OptionsHelp() {
  std::string text;
  const std::string indent(kHelpColumn, ' ');
  for (const OptionRow& row : kRows) {
    std::string head(2, ' ');
    head.append(row.name);
    if (!row.value_name.empty()) head.append(1, ' ').append(row.value_name);
    text += head;
    // A head shorter than 20 is padded, so at least one space parts it from the help: "  --source
    // SOURCE" is 17 long and gets three. "  --video-input INPUT" is 21, so its help starts on the
    // next line.
    if (head.size() < kHelpColumn) {
      text.append(kHelpColumn - head.size(), ' ');
    } else {
      text += '\n';
      text += indent;
    }
    const std::string help = FillIn(row, row.help);
    // Placeholders are filled in before the lines are indented, so line breaks are handled the
    // same wherever they come from. Help texts carry no newline at their end; one there would
    // leave a line of bare spaces.
    for (char c : help) {
      text += c;
      if (c == '\n') text += indent;
    }
    text += '\n';
  }
  return text;
}

std::string UsageText(const std::string& program) {
  // The raw strings are printed as they stand, so line breaks and spacing here are the output's
  // own. The 60, 11000 and 13000 in the text are plain words that FillIn does not touch: whoever
  // changes those defaults has to change them here too.
  return "usage: " + program + R"( [OPTION]...
Shows live video, counts the dark pixels of every frame (red at or below 60) and drives a
motor zoom lens over a serial line so that the dark area stays between 11000 and 13000 pixels
(both can be set, see --threshold and --band).

)" + OptionsHelp() +
         R"(
Exit status: 0 normal end, 1 the station could not start or a file (--record,
--screenshot) could not be written, 2 wrong options, a wrong line in the
--config file, or a --record that can be no record (a FIFO, a terminal, a file
another station writes), 3 the source ended before --frames was reached.
)";
}
