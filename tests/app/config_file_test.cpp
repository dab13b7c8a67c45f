// The settings file: the table of lines it takes and refuses, each refusal naming the file, the
// line and the key, and the command line winning over it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/config_file.h"

namespace {

const std::string kFile = "/etc/autozoom/lens1.conf";

TEST(SettingsFile, GoodLines) {
  const struct {
    const char* name;
    const char* text;
    void (*check)(const Options& o);
  } cases[] = {
      {"every kind of value",
       "source = /dev/video2\nserial=/dev/ttyUSB0\nauto = true\npulse-ms = 25\nband = "
       "9000:15000\nthreshold = 70\nsettle-frames = 2\nmetrics = 9105\nsummary-every = 60\n"
       "record = /var/lib/autozoom/lens1.csv\nframes = 100\nunpaced = yes\n",
       [](const Options& o) {
         EXPECT_EQ(o.source, "/dev/video2");
         EXPECT_EQ(o.serial, "/dev/ttyUSB0");
         EXPECT_TRUE(o.auto_mode);
         EXPECT_EQ(o.pulse_length, std::chrono::milliseconds(25));
         EXPECT_EQ(o.tuning.band.lower, 9000);
         EXPECT_EQ(o.tuning.band.upper, 15000);
         EXPECT_EQ(o.tuning.threshold, 70);
         EXPECT_EQ(o.tuning.settle_frames, 2);
         EXPECT_EQ(o.metrics, "127.0.0.1:9105");
         EXPECT_EQ(o.summary_every, 60);
         EXPECT_EQ(o.record, "/var/lib/autozoom/lens1.csv");
         EXPECT_EQ(o.frames, 100);
         EXPECT_TRUE(o.unpaced);
       }},
      {"comments and blank lines", "# a station\n\n   \n\t# indented comment\n  auto = on  \n",
       [](const Options& o) { EXPECT_TRUE(o.auto_mode); }},
      {"a flag switched off stays off", "auto = false\nunpaced = 0\n",
       [](const Options& o) {
         EXPECT_FALSE(o.auto_mode);
         EXPECT_FALSE(o.unpaced);
       }},
      // The value is the rest of the line: no quoting, '#', '=' and blanks belong to it.
      {"the value runs to the end of the line",
       "source = http://camera.local/video?x=1#main\nrecord = /var/lib/autozoom/run 1.csv\n",
       [](const Options& o) {
         EXPECT_EQ(o.source, "http://camera.local/video?x=1#main");
         EXPECT_EQ(o.record, "/var/lib/autozoom/run 1.csv");
       }},
      {"CRLF line ends, no newline at the end", "pulse-ms = 30\r\nthreshold = 40",
       [](const Options& o) {
         EXPECT_EQ(o.pulse_length, std::chrono::milliseconds(30));
         EXPECT_EQ(o.tuning.threshold, 40);
       }},
      {"an empty file leaves the defaults", "",
       [](const Options& o) {
         EXPECT_EQ(o.source, Options{}.source);
         EXPECT_EQ(o.pulse_length, Options{}.pulse_length);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    EXPECT_EQ(ApplySettings(c.text, kFile, options), "");
    c.check(options);
  }
}

TEST(SettingsFile, WrongLinesNameTheFileTheLineAndTheKey) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"auto = true\npulse-ms = abc\n",
       "/etc/autozoom/lens1.conf:2: pulse-ms needs a whole number from 0 to 10000, not 'abc'"},
      {"pulse-ms = 10001",
       "/etc/autozoom/lens1.conf:1: pulse-ms needs a whole number from 0 to "
       "10000, not '10001'"},
      {"# zoom\nzoom = 3\n", "/etc/autozoom/lens1.conf:2: unknown key 'zoom'"},
      {"--source = sim", "/etc/autozoom/lens1.conf:1: unknown key '--source'"},
      {"Source = sim", "/etc/autozoom/lens1.conf:1: unknown key 'Source'"},
      {" = 5", "/etc/autozoom/lens1.conf:1: unknown key ''"},
      {"\n\nauto\n", "/etc/autozoom/lens1.conf:3: 'auto' is not a key = value line"},
      {"[station]\n", "/etc/autozoom/lens1.conf:1: '[station]' is not a key = value line"},
      {"auto = maybe",
       "/etc/autozoom/lens1.conf:1: auto needs true or false (or yes, no, on, off, 1, 0), not "
       "'maybe'"},
      {"frames =   ", "/etc/autozoom/lens1.conf:1: frames needs a value"},
      {"frames = 0",
       "/etc/autozoom/lens1.conf:1: frames needs a whole number of at least 1, not "
       "'0'"},
      {"help = true", "/etc/autozoom/lens1.conf:1: help belongs on the command line only"},
      {"config = /etc/autozoom/other.conf",
       "/etc/autozoom/lens1.conf:1: config belongs on the command line only"},
      {"pulse-ms = 20\nauto = yes\npulse-ms = 30\n",
       "/etc/autozoom/lens1.conf:3: pulse-ms is set again (first on line 1)"},
      {"band = 80000:90000",
       "/etc/autozoom/lens1.conf:1: band needs a LOW below 76800, the pixels of one frame (a "
       "frame never holds more dark pixels than that, so every frame would call for a tele "
       "pulse), not '80000:90000'"},
      {"metrics = 127.0.0.1:0",
       "/etc/autozoom/lens1.conf:1: metrics needs [ADDRESS:]PORT (an IPv4 address or [IPv6], a "
       "port from 1 to 65535), not '127.0.0.1:0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Options options;
    EXPECT_EQ(ApplySettings(c.text, kFile, options), c.error);
  }
}

// The file's settings are where the command line starts from; what it gives wins.
TEST(SettingsFile, TheCommandLineWins) {
  Options settings;
  ASSERT_EQ(ApplySettings("pulse-ms = 25\nsource = /dev/video1\nauto = true\n", kFile, settings),
            "");
  const ParseResult parsed = ParseOptions({"--pulse-ms", "40", "--config", kFile}, settings);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.pulse_length, std::chrono::milliseconds(40));
  EXPECT_EQ(parsed.options.source, "/dev/video1");
  EXPECT_TRUE(parsed.options.auto_mode);
}

TEST(SettingsFile, AFileThatCannotBeReadIsNamed) {
  Options options;
  const std::string missing = ::testing::TempDir() + "autozoom_no_such.conf";
  EXPECT_EQ(ApplySettingsFile(missing, options),
            "cannot read " + missing + ": No such file or directory");
  EXPECT_EQ(ApplySettingsFile(::testing::TempDir(), options),
            "cannot read " + ::testing::TempDir() + ": Is a directory");
  const std::string path = ::testing::TempDir() + "autozoom_settings_" +
                           std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                           ".conf";
  std::ofstream(path) << "pulse-ms = 77\nframes = x\n";
  EXPECT_EQ(ApplySettingsFile(path, options),
            path + ":2: frames needs a whole number of at least 1, not 'x'");
  EXPECT_EQ(options.pulse_length, std::chrono::milliseconds(77));
  std::filesystem::remove(path);
}

// The example the package ships: every line taken, commented settings too, and the tuning it
// says is the default is the default.
TEST(SettingsFile, ThePackagesExampleIsTaken) {
  const std::filesystem::path example =
      std::filesystem::path(AUTOZOOM_TEST_DATA) / ".." / ".." / "packaging" / "lens1.conf";
  std::ifstream in(example);
  ASSERT_TRUE(in) << example;
  std::stringstream text;
  text << in.rdbuf();
  Options options;
  ASSERT_EQ(ApplySettings(text.str(), "lens1.conf", options), "");
  const Options defaults;
  EXPECT_EQ(options.tuning.threshold, defaults.tuning.threshold);
  EXPECT_EQ(options.tuning.band.lower, defaults.tuning.band.lower);
  EXPECT_EQ(options.tuning.band.upper, defaults.tuning.band.upper);
  EXPECT_EQ(options.tuning.settle_frames, defaults.tuning.settle_frames);
  EXPECT_EQ(options.pulse_length, defaults.pulse_length);
  // A setting shown commented out ("#record = ...", where prose has "# ") is one it would take.
  std::string uncommented;
  for (std::string line; std::getline(text, line);)
    uncommented +=
        (line.size() > 1 && line[0] == '#' && line[1] != ' ' ? line.substr(1) : line) + "\n";
  Options all;
  EXPECT_EQ(ApplySettings(uncommented, "lens1.conf", all), "") << uncommented;
  EXPECT_FALSE(all.record.empty()) << uncommented;
  EXPECT_FALSE(all.metrics.empty()) << uncommented;
}

}  // namespace
