#pragma once
// The program's command line: every option in one table that the parser, the usage text and the
// tests that hold the man page and the README to it all read.
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "station/frame_analysis.h"

// The name the program gives itself in its messages and usage text.
inline constexpr const char* kProgramName = "autozoom";

struct Options {
  std::string source = "/dev/video0";
  std::string video_input = "composite";  // composite, s-video, an input number or name
  std::string video_standard;             // ntsc or pal; empty: the stored NTSC
  std::string serial;  // empty: the stored port's own device (or the simulated lens with `sim`)
  bool auto_mode = false;
  long long frames = 0;  // 0: run until the window is closed
  std::string record;
  std::string screenshot;
  std::chrono::milliseconds pulse_length{10};  // --pulse-ms
  bool unpaced = false;
  std::string metrics;  // "ADDRESS:PORT" to serve metrics on (a bare port: 127.0.0.1); empty: off
  std::string web;      // "ADDRESS:PORT" of the browser view (a bare port: 127.0.0.1); empty: off
  // More names the web view and metrics answer to (--web-host), besides the address they listen
  // on: requests naming anything else are refused.
  std::vector<std::string> web_hosts;
  std::string web_control;  // the file holding the token that lets the web view drive the lens
  analysis::Tuning tuning;  // --threshold, --band, --settle-frames
  int sim_delay = 0;        // frames the simulated scene shows the zoom late
  std::string config;       // the settings file the command line named; empty: none
  int summary_every = 0;    // minutes between summaries in the log; 0: only the one at the end
  bool help = false;
  bool version = false;
  bool list_devices = false;
};

// One option. The help text and the `needs` text may name {min}, {max} and {default}, which are
// filled in from the row and from a default Options: each range and default is written once.
struct OptionRow {
  std::string_view name;        // "--pulse-ms"
  std::string_view value_name;  // "MS"; empty for an option that takes no value
  // Usage lines after the name column, separated by '\n'.
  std::string_view help;
  // What a wrong value is told it needs ("a whole number from {min} to {max}"); empty: any text.
  std::string_view needs = {};
  long long min = 0, max = 0;  // for whole-number options
  // Takes the value (or, for an option without one, the option itself); false: not a value it
  // takes, with `error` optionally saying why more precisely than `needs` (the words after the
  // option's name: "needs ...").
  bool (*take)(const OptionRow& row, std::string_view value, Options& options,
               std::string& error) = nullptr;
  // The value as the options hold it, for {default}; null where there is none to show.
  std::string (*show)(const Options& options) = nullptr;
  // Not a setting a settings file may hold (what to do instead of running, the file itself).
  bool command_line_only = false;
};

std::span<const OptionRow> OptionTable();
// A row's text with {min}, {max} and {default} filled in.
std::string FillIn(const OptionRow& row, std::string_view text);

struct ParseResult {
  Options options;
  std::string error;  // non-empty: a usage error, to be shown with the usage text
};

// `start`: the settings the command line's options go on top of (a settings file's).
ParseResult ParseOptions(const std::vector<std::string>& args, const Options& start = {});
// `text` in single quotes for a message, cut to a readable length (a whole line of a file, or
// a value pasted by mistake, can be megabytes long).
std::string Quoted(std::string_view text);
// What a refused value is told, starting with `name` (the option, or a settings file's key).
std::string RefusedValue(const OptionRow& row, std::string_view name, std::string_view value,
                         const std::string& error);
std::string UsageText(const std::string& program);
// The option lines of the usage text alone (the README shows the same block).
std::string OptionsHelp();
