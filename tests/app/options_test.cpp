/*
 * Checks how command-line arguments become an Options value, and that the written documentation
 * agrees with the parser. Most tests are tables: each row's arguments go through ParseOptions, an
 * empty error means they were accepted, and the resulting options or the wording of the error are
 * then compared. The documentation test goes the other way, walking OptionTable and looking for
 * each row's name, range and default in the man page before feeding the row back to the parser.
 * Nothing is shared between tests but the project path, and the autozoom program itself is not
 * run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/options.h"

namespace {

// A file that cannot be opened gives an empty string, not an error, so callers have to notice the
// missing text themselves.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The test data folder comes in as a compile-time definition, and the root is taken to be two
// levels above it.
const std::filesystem::path kProjectRoot = std::filesystem::path(AUTOZOOM_TEST_DATA) / ".." / "..";

// The option's paragraph in the man page, from its .TP line's name to the next .TP or .SH, on
// one line and without font changes.
std::string ManParagraph(const std::string& man, const OptionRow& row) {
  std::string roff_name;
  // A man page writes a hyphen as \-, so --band has to be searched for as \-\-band.
  for (char c : row.name) roff_name += c == '-' ? std::string("\\-") : std::string(1, c);
  // The first occurrence counts: an option named earlier in the page than its own entry would have
  // its paragraph cut from that earlier place.
  const std::size_t at = man.find(roff_name);
  if (at == std::string::npos) return {};
  // npos is the largest size_t, so min takes whichever mark is found. The page needs one of the
  // two after its last option.
  const std::size_t end = std::min(man.find("\n.TP", at), man.find("\n.SH", at));
  std::string plain;
  for (std::size_t i = at; i < end; ++i) {
    if (man.compare(i, 2, "\\f") == 0) {
      // With the loop's own ++i this steps over three characters, the backslash, the f and the
      // font letter. Escaped hyphens stay in the result as they are.
      i += 2;  // \fB, \fI, \fR
      continue;
    }
    // Joining lines lets a phrase such as "default 60" be found even where the page breaks it in
    // two.
    plain += man[i] == '\n' ? ' ' : man[i];
  }
  return plain;
}

// Every option the parser takes is in --help, the README and the man page, each range and
// default as the table gives it: none of them can drift from the parser.
TEST(Options, HelpReadmeAndManPageFollowTheTable) {
  const std::string readme = ReadFile(kProjectRoot / "README.md");
  // The closing fence is part of the search, so README text left over after the last option fails
  // as well as a changed or missing line.
  EXPECT_NE(readme.find("autozoom [OPTION]...\n" + OptionsHelp() + "```"), std::string::npos)
      << "README's option block differs from --help:\n"
      << OptionsHelp();
  EXPECT_NE(UsageText("autozoom").find(OptionsHelp()), std::string::npos);
  const std::string man = ReadFile(kProjectRoot / "packaging" / "autozoom.1");
  // Stops here if the page could not be read; otherwise the loop below would blame the first
  // option.
  ASSERT_FALSE(man.empty());
  for (const OptionRow& row : OptionTable()) {
    SCOPED_TRACE(std::string(row.name));
    const std::string paragraph = ManParagraph(man, row);
    ASSERT_FALSE(paragraph.empty()) << "not in the man page";
    std::string roff_value;
    // ManParagraph keeps \- in its result, so the value's name needs the same escaping to be
    // found.
    for (char c : row.value_name) roff_value += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(paragraph.find(roff_value), std::string::npos) << paragraph;
    if (row.needs.find("{max}") != std::string_view::npos) {
      EXPECT_NE(paragraph.find(FillIn(row, "{min} to {max}")), std::string::npos) << paragraph;
    }
    // A row without a show function has no default to print, and --source is exempt from this
    // wording.
    if (row.show && row.name != "--source") {
      EXPECT_NE(paragraph.find(FillIn(row, "default {default}")), std::string::npos) << paragraph;
    }
    // Whatever the table takes, the parser takes (with a value where the row names one).
    std::vector<std::string> args = {std::string(row.name)};
    // The value tried is the default as the row prints it, else the lowest number of its range,
    // else a plain "x". A default that the parser would refuse therefore fails here.
    if (!row.value_name.empty())
      args.push_back(row.show ? row.show(Options{}) : row.max > 0 ? std::to_string(row.min) : "x");
    // A plain "x" is no port. The row has a value name, so back() is the value pushed above and
    // not the option.
    if (row.value_name == "[ADDRESS:]PORT") args.back() = "9100";
    EXPECT_EQ(ParseOptions(args).error, "");
  }
}

// A band whose LOW a frame's pixels can never exceed would ask for tele on every frame.
TEST(Options, BandBeyondWhatAFrameHoldsIsRefused) {
  // A 320 x 240 frame has 76800 pixels, so the largest LOW that a count can still exceed is 76799.
  // HIGH has no such limit and may go up to the largest int.
  const struct {
    const char* band;
    bool ok;
  } cases[] = {
      {"76799:76800", true},
      {"76800:76801", false},
      {"100000:200000", false},
      {"500:2147483647", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.band);
    const std::string error = ParseOptions({"--band", c.band}).error;
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (!c.ok) {
      // The message must give both the limit and the band as it was typed.
      EXPECT_NE(error.find("76800"), std::string::npos) << error;
      EXPECT_NE(error.find(c.band), std::string::npos) << error;
    }
  }
}

TEST(Options, DefaultsAndEveryOption) {
  auto r = ParseOptions({});
  EXPECT_TRUE(r.error.empty());
  EXPECT_EQ(r.options.source, "/dev/video0");
  EXPECT_EQ(r.options.pulse_length, std::chrono::milliseconds(10));
  EXPECT_FALSE(r.options.auto_mode);

  // Both ways of giving a value are mixed here, --serial=VALUE and a separate argument. The pulse
  // length of 0 differs from the default of 10 ms, so it shows that a zero is taken as a value.
  r = ParseOptions({"--source", "sim", "--serial=/dev/pts/3", "--auto", "--frames", "900",
                    "--record", "run.csv", "--screenshot", "shot.png", "--pulse-ms", "0",
                    "--unpaced"});
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.options.source, "sim");
  EXPECT_EQ(r.options.serial, "/dev/pts/3");
  EXPECT_TRUE(r.options.auto_mode);
  EXPECT_EQ(r.options.frames, 900);
  EXPECT_EQ(r.options.record, "run.csv");
  EXPECT_EQ(r.options.screenshot, "shot.png");
  EXPECT_EQ(r.options.pulse_length, std::chrono::milliseconds(0));
  EXPECT_TRUE(r.options.unpaced);
}

// The options that answer and quit, -h for --help among them.
TEST(Options, OptionsThatAnswerAndQuit) {
  const struct {
    const char* option;
    // A pointer to member lets each row name the flag it must set; r.options.*c.flag reads that
    // flag from the parsed result.
    bool Options::*flag;
  } cases[] = {{"--help", &Options::help},
               {"-h", &Options::help},
               {"--version", &Options::version},
               {"--list-devices", &Options::list_devices}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const ParseResult r = ParseOptions({c.option});
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.options.*c.flag);
  }
}

TEST(Options, WrongOptionsAndValuesAreUsageErrors) {
  // Besides unknown names and missing values, this covers an empty value after =, a value given to
  // a switch, trailing letters and a number too large for 64 bits.
  const std::vector<std::vector<std::string>> wrong = {
      {"--bogus"},          {"extra"},
      {"--frames"},         {"--frames", "0"},
      {"--frames", "-5"},   {"--frames", "1x"},
      {"--pulse-ms", "-1"}, {"--pulse-ms", "10001"},
      {"--source"},         {"--source="},
      {"--auto=yes"},       {"--frames", "99999999999999999999"},
  };
  for (const auto& args : wrong)
    EXPECT_FALSE(ParseOptions(args).error.empty()) << ::testing::PrintToString(args);
}

TEST(TuningOptions, DefaultsAreTheStoredValues) {
  const Options o = ParseOptions({}).options;
  EXPECT_EQ(o.tuning.threshold, 60);
  EXPECT_EQ(o.tuning.band.lower, 11000);
  EXPECT_EQ(o.tuning.band.upper, 13000);
  EXPECT_EQ(o.tuning.settle_frames, 0);
  EXPECT_EQ(o.sim_delay, 0);
}

TEST(TuningOptions, ValuesAtTheEdgesOfTheirRanges) {
  const struct {
    std::vector<std::string> args;
    // Each row lists all five results, so an option that disturbs another's default is caught:
    // --threshold 0 must leave the band at 11000 to 13000.
    int threshold, lower, upper, settle, delay;
  } cases[] = {
      {{"--threshold", "0"}, 0, 11000, 13000, 0, 0},
      {{"--threshold=254"}, 254, 11000, 13000, 0, 0},
      {{"--band", "0:1"}, 60, 0, 1, 0, 0},
      {{"--band=500:2147483647"}, 60, 500, 2147483647, 0, 0},
      {{"--settle-frames", "100", "--sim-delay", "30"}, 60, 11000, 13000, 100, 30},
      {{"--settle-frames=3", "--sim-delay=0", "--band", "9000:9001"}, 60, 9000, 9001, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = ParseOptions(c.args);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.tuning.threshold, c.threshold);
    EXPECT_EQ(r.options.tuning.band.lower, c.lower);
    EXPECT_EQ(r.options.tuning.band.upper, c.upper);
    EXPECT_EQ(r.options.tuning.settle_frames, c.settle);
    EXPECT_EQ(r.options.sim_delay, c.delay);
  }
}

// One line that names the option and what it takes, for every value just outside its range.
TEST(TuningOptions, BadValuesNameTheOptionAndItsRange) {
  // Includes a letter o in place of a zero, LOW equal to HIGH, and 2147483648, one more than the
  // largest int, which must be refused and not wrap round.
  const struct {
    std::vector<std::string> args;
    const char* range;
  } cases[] = {
      {{"--threshold", "255"}, "from 0 to 254"},
      {{"--threshold", "-1"}, "from 0 to 254"},
      {{"--threshold", "6o"}, "from 0 to 254"},
      {{"--band", "13000:11000"}, "0 <= LOW < HIGH"},
      {{"--band", "12000:12000"}, "0 <= LOW < HIGH"},
      {{"--band", "-1:100"}, "0 <= LOW < HIGH"},
      {{"--band", "11000"}, "0 <= LOW < HIGH"},
      {{"--band", "11000:"}, "0 <= LOW < HIGH"},
      {{"--band", ":13000"}, "0 <= LOW < HIGH"},
      {{"--band", "1:2:3"}, "0 <= LOW < HIGH"},
      {{"--band", "0:2147483648"}, "0 <= LOW < HIGH"},
      {{"--settle-frames", "101"}, "from 0 to 100"},
      {{"--settle-frames", "-1"}, "from 0 to 100"},
      {{"--sim-delay", "31"}, "from 0 to 30"},
      {{"--sim-delay", "1.5"}, "from 0 to 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string error = ParseOptions(c.args).error;
    // The message has to begin with the option's name. Below, it must also quote the value as
    // typed and stay on one line.
    EXPECT_EQ(error.rfind(c.args[0] + " needs ", 0), 0u) << error;
    EXPECT_NE(error.find(c.range), std::string::npos) << error;
    EXPECT_NE(error.find("'" + c.args[1] + "'"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // With no value at all there is nothing to quote, so only the presence of an error is checked;
  // the usage text must list these options too.
  for (const char* option : {"--threshold", "--band", "--settle-frames", "--sim-delay"}) {
    SCOPED_TRACE(option);
    EXPECT_NE(ParseOptions({option}).error, "");
    EXPECT_NE(UsageText("autozoom").find(option), std::string::npos);
  }
}

}  // namespace

TEST(Options, VideoInputAndStandard) {
  const struct {
    std::vector<std::string> args;
    std::string input, standard;  // empty standard: the stored one
    bool ok;
  } cases[] = {
      {{}, "composite", "", true},
      {{"--video-input", "s-video"}, "s-video", "", true},
      {{"--video-input=2"}, "2", "", true},
      {{"--video-input", "Composite3", "--video-standard", "pal"}, "Composite3", "pal", true},
      {{"--video-standard", "ntsc"}, "composite", "ntsc", true},
      {{"--video-standard", "PAL"}, "composite", "pal", true},
      {{"--video-standard", "PAL-B"}, "composite", "", false},
      {{"--video-standard", "secam"}, "composite", "", false},
      {{"--video-input"}, "composite", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.error.empty(), c.ok) << r.error;
    // After an error the options are not compared, so the input and standard in the refused rows
    // have no effect.
    if (!c.ok) continue;
    EXPECT_EQ(r.options.video_input, c.input);
    // The standard is matched without regard to case and stored in lower case, PAL as pal, while
    // the input keeps its spelling, as Composite3 shows.
    EXPECT_EQ(r.options.video_standard, c.standard);
  }
  EXPECT_NE(ParseOptions({"--video-standard", "secam"}).error.find("ntsc or pal"),
            std::string::npos);
}

TEST(WebHostOption, NamesRepeatedOrWithCommasInLowerCase) {
  // Spaces after a comma are dropped, but a trailing comma leaves an empty name and is refused. An
  // IPv6 address needs its brackets, and a port is not accepted.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> hosts;  // empty: a usage error
  } cases[] = {
      {{"--web-host", "lens1.example.org"}, {"lens1.example.org"}},
      {{"--web-host", "Lens1.Example.ORG"}, {"lens1.example.org"}},
      {{"--web-host", "a.example", "--web-host", "192.0.2.7"}, {"a.example", "192.0.2.7"}},
      {{"--web-host", "a.example, b.example"}, {"a.example", "b.example"}},
      {{"--web-host", "[2001:db8::1]"}, {"[2001:db8::1]"}},
      {{"--web-host", "a.example:8105"}, {}},
      {{"--web-host", "2001:db8::1"}, {}},
      {{"--web-host", "[nonsense]"}, {}},
      {{"--web-host", "a b"}, {}},
      {{"--web-host", "a.example,"}, {}},
      {{"--web-host", "evil/x"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.error.empty(), !c.hosts.empty()) << r.error;
    if (!c.hosts.empty()) {
      // Compared as a whole vector, so the order given on the command line must be kept.
      EXPECT_EQ(r.options.web_hosts, c.hosts);
    }
  }
}
