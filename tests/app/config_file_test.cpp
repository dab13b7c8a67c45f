// The settings file: the table of lines it takes and refuses, each refusal naming the file, the
// line and the key, and the command line winning over it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/config_file.h"
#include "support/test_folder.h"

namespace {

// Feeds settings text and settings files to the parser and compares both halves of its answer: the
// returned string, empty when the text was taken and otherwise the exact message, and the Options
// it fills in place. The table tests call ApplySettings with text held in memory, so the path in
// this constant is a name for the messages and need not exist. Other tests give ApplySettingsFile
// real paths, and ReadInChild moves the risky reads into a child process. ParseOptions takes the
// filled Options as its starting values.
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
         // The file gives a bare port, 9105, and the option holds it with the loopback address put
         // in front.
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
      {"list-devices = yes",
       "/etc/autozoom/lens1.conf:1: list-devices belongs on the command line only"},
      {"version = on", "/etc/autozoom/lens1.conf:1: version belongs on the command line only"},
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

// Text as editors and accidents leave it: line ends of every kind, a byte-order mark, bytes
// that are not text, lines and values far longer than any setting, echoed back cut short.
TEST(SettingsFile, TextAsItComes) {
  const std::string long_value(5000, 'x');
  // Nine bytes of "source = " and 4087 of value make 4096, the most a line may hold without its
  // line end; the case that appends one more 'a' has 4097 and is refused.
  const std::string long_source = "source = " + std::string(4087, 'a');  // 4096 bytes: taken
  const struct {
    const char* name;
    // A std::string and not a const char*, because some cases hold NUL bytes and a C string would
    // end at the first. Those built from a literal pass the length for the same reason: "# a\r#
    // b\r\0" is 4 + 4 + 1 = 9 bytes.
    std::string text;
    std::string error;  // "": taken, and then pulse-ms is 30 and threshold 40
  } cases[] = {
      {"CR LF", "pulse-ms = 30\r\nthreshold = 40\r\n", ""},
      {"CR alone", "pulse-ms = 30\rthreshold = 40\r", ""},
      {"mixed, with blank lines of each kind", "\r\n\r\n# x\rpulse-ms = 30\n\r\nthreshold = 40",
       ""},
      {"a byte-order mark", "\xEF\xBB\xBFpulse-ms = 30\nthreshold = 40\n", ""},
      {"a byte-order mark and CR LF", "\xEF\xBB\xBFpulse-ms = 30\r\nthreshold = 40\r\n", ""},
      {"the longest line", "pulse-ms = 30\nthreshold = 40\n" + long_source + "\n", ""},
      {"a mark past the start is no mark", "pulse-ms = 30\n\xEF\xBB\xBFthreshold = 40\n",
       kFile + ":2: unknown key '\xEF\xBB\xBFthreshold'"},
      {"a NUL byte", "pulse-ms = 30\nthreshold = 4" + std::string(1, '\0') + "0\n",
       kFile + ":2: a NUL byte: a settings file is text"},
      {"a NUL byte in a comment", std::string("#\0\n", 3),
       kFile + ":1: a NUL byte: a settings file is text"},
      {"a NUL byte after CR-only lines", std::string("# a\r# b\r\0", 9),
       kFile + ":3: a NUL byte: a settings file is text"},
      {"a line one byte too long", "pulse-ms = 30\n" + long_source + "a\n",
       kFile + ":2: a line longer than 4096 bytes"},
      {"a long value is cut in the message", "frames = " + std::string(300, '9') + "\n",
       kFile + ":1: frames needs a whole number of at least 1, not '" + std::string(60, '9') +
           "...' (300 bytes)"},
      {"a long key is cut in the message", std::string(200, 'k') + " = 1\n",
       kFile + ":1: unknown key '" + std::string(60, 'k') + "...' (200 bytes)"},
      {"a long line without = is cut in the message", std::string(1000, 'z'),
       kFile + ":1: '" + std::string(60, 'z') + "...' (1000 bytes) is not a key = value line"},
      {"a long flag value is cut in the message", "auto = " + long_value.substr(0, 100),
       kFile + ":1: auto needs true or false (or yes, no, on, off, 1, 0), not '" +
           std::string(60, 'x') + "...' (100 bytes)"},
      // Never in the middle of a character: 59 bytes, then a two-byte one across the cut.
      {"cut between characters", "frames = " + std::string(59, '1') + "\xC3\xA9" + "1234",
       kFile + ":1: frames needs a whole number of at least 1, not '" + std::string(59, '1') +
           "...' (65 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    EXPECT_EQ(ApplySettings(c.text, kFile, options), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(options.pulse_length, std::chrono::milliseconds(30));
      EXPECT_EQ(options.tuning.threshold, 40);
    }
  }
}

// What a settings path may name besides a settings file: refused at once with what it is, never
// waited on (a FIFO with no writer) nor read without end (a device).
// What ApplySettingsFile said and left, from a child process: one that waits or reads without
// end is killed after the guard instead of hanging the test or eating its memory.
struct ChildRead {
  // What ApplySettingsFile returned, or ReadInChild's own account of a failed pipe, a timeout or a
  // child that died.
  std::string result;
  // The pulse length in the child's Options after the call; 0 when no answer came back.
  int pulse_ms = 0;
};

// Runs ApplySettingsFile in a forked child and brings the outcome back through a pipe, since the
// child's Options live in its own memory. The child sends the pulse length, a newline and the
// returned string: for a file that sets 30 and is taken that is "30\n", read back as an empty
// result and 30.
ChildRead ReadInChild(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) return {"pipe failed", 0};
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    Options options;
    const std::string result = ApplySettingsFile(path, options);
    const std::string answer = std::to_string(options.pulse_length.count()) + "\n" + result;
    const ssize_t written = write(out[1], answer.data(), answer.size());
    // _exit and not exit or return: the child is a copy of the test program and must not run its
    // exit handlers, flush its inherited output buffers or go on to the remaining tests.
    _exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  // The parent's copy of the writing end has to go, or read would never report the end of the pipe
  // after the child has finished.
  close(out[1]);
  std::string answer;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop look at the deadline again even if the child
    // stays silent; a poll that fails is tried again in the same way.
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    // Zero means the child's end is closed, whether it finished or died; the search for a newline
    // below tells the two apart.
    if (n <= 0) {
      answered = true;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // The kill has to come before waitpid, which would otherwise block for as long as the child
  // does. waitpid then also reaps the child, so no zombie is left.
  if (!answered) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (!answered) return {"no answer within 60 s: the read waited or did not end", 0};
  const std::size_t newline = answer.find('\n');
  if (newline == std::string::npos) return {"the child died: " + answer, 0};
  return {answer.substr(newline + 1), std::stoi(answer.substr(0, newline))};
}

class SettingsPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep two runs at the same time, or two tests of one run,
    // out of each other's folder.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("settings_path_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // An empty name gives the folder itself with a slash at the end, which the table below uses as
  // its directory case.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(SettingsPath, OnlyARegularFileOfAFewLinesIsRead) {
  const std::string fifo = Path("lens.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_link = Path("link_to_fifo");
  // The link is followed to find out what it leads to, but the message names the path that was
  // given, not the target.
  std::filesystem::create_symlink(fifo, fifo_link);
  const std::string largest = Path("largest.conf");  // 64 KB of comments, then one setting
  {
    std::string text = "pulse-ms = 30\nthreshold = 40\n";
    // Fills up to exactly 65536 bytes. The two settings at the top take 14 + 15 = 29, then 655
    // lines of 99 '#' and a newline bring it to 65529, and the last pass adds min(99, 65536 -
    // 65529 - 1) = 6 '#' and a newline. The - 1 keeps room for that newline.
    while (text.size() < 64 * 1024)
      text += std::string(std::min<std::size_t>(99, 64 * 1024 - text.size() - 1), '#') + "\n";
    std::ofstream(largest, std::ios::binary) << text;
  }
  const std::string too_large = Path("too_large.conf");
  std::filesystem::copy_file(largest, too_large);
  // One byte more than the limit, 65537 in all; it is a blank line, so size alone can be the
  // reason for refusing it.
  std::ofstream(too_large, std::ios::app) << "\n";
  const struct {
    std::string path;
    std::string error;  // "": taken
  } cases[] = {
      {largest, ""},
      {too_large, "cannot read " + too_large +
                      ": larger than 64 KB: a settings file is a few lines of key = value"},
      {fifo, "cannot read " + fifo + ": a FIFO, not a regular file"},
      {fifo_link, "cannot read " + fifo_link + ": a FIFO, not a regular file"},
      {"/dev/zero", "cannot read /dev/zero: a device, not a regular file"},
      {"/dev/null", "cannot read /dev/null: a device, not a regular file"},
      {Path(""), "cannot read " + Path("") + ": Is a directory"},
  };
  ASSERT_EQ(std::filesystem::file_size(largest), 64u * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ChildRead read = ReadInChild(c.path);
    EXPECT_EQ(read.result, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(read.pulse_ms, 30);
    }
  }
}

// One settings file a run: a second --config would silently drop the first file's settings.
TEST(SettingsFile, OneFileARun) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--config", "a.conf"}, ""},
      {{"--config", "a.conf", "--config", "b.conf"},
       "--config may be given once, not again as 'b.conf' (the first was 'a.conf')"},
      {{"--config=a.conf", "--auto", "--config=a.conf"},
       "--config may be given once, not again as 'a.conf' (the first was 'a.conf')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // No a.conf is created here: ParseOptions is expected to take the name without needing the
    // file. A repeat is refused even if it names the same file.
    EXPECT_EQ(ParseOptions(c.args).error, c.error);
  }
}

// Every word a flag takes, each for a flag that was off and one that was on.
TEST(SettingsFile, EveryWordOfAFlag) {
  const struct {
    const char* word;
    bool on;
  } cases[] = {{"true", true},   {"yes", true}, {"on", true},   {"1", true},
               {"false", false}, {"no", false}, {"off", false}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Options options;
    ASSERT_EQ(ApplySettings(std::string("auto = ") + c.word, kFile, options), "");
    EXPECT_EQ(options.auto_mode, c.on);
  }
}

// The file's settings are where the command line starts from; what it gives wins.
TEST(SettingsFile, TheCommandLineWins) {
  Options settings;
  ASSERT_EQ(ApplySettings("pulse-ms = 25\nsource = /dev/video1\nauto = true\n", kFile, settings),
            "");
  // The file's values go in as the second argument. Only --pulse-ms is given again, so 40 replaces
  // 25 while the source and auto mode keep what the file set.
  const ParseResult parsed = ParseOptions({"--pulse-ms", "40", "--config", kFile}, settings);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.pulse_length, std::chrono::milliseconds(40));
  EXPECT_EQ(parsed.options.source, "/dev/video1");
  EXPECT_TRUE(parsed.options.auto_mode);
}

TEST(SettingsFile, AFileThatCannotBeReadIsNamed) {
  Options options;
  const std::string missing = test_folder::File("no_such.conf");
  EXPECT_EQ(ApplySettingsFile(missing, options),
            "cannot read " + missing + ": No such file or directory");
  EXPECT_EQ(ApplySettingsFile(test_folder::Folder(), options),
            "cannot read " + test_folder::Folder() + ": Is a directory");
  const std::string path = test_folder::File("settings.conf");
  std::ofstream(path) << "pulse-ms = 77\nframes = x\n";
  EXPECT_EQ(ApplySettingsFile(path, options),
            path + ":2: frames needs a whole number of at least 1, not 'x'");
  EXPECT_EQ(options.pulse_length, std::chrono::milliseconds(77));
}

// A long file is read to its end: the setting after 20 KB of comments is taken.
TEST(SettingsFile, ALongFileIsReadWhole) {
  const std::string path = test_folder::File("long.conf");
  {
    std::ofstream out(path);
    // 200 lines of 2 + 98 + 1 = 101 bytes make 20200, below the 64 KB limit for a file, with each
    // line far from the 4096 allowed.
    for (int i = 0; i < 200; ++i) out << "# " << std::string(98, 'x') << "\n";
    out << "pulse-ms = 33\n";
  }
  Options options;
  EXPECT_EQ(ApplySettingsFile(path, options), "");
  EXPECT_EQ(options.pulse_length, std::chrono::milliseconds(33));
}

// The example the package ships: every line taken, commented settings too, and the tuning it
// says is the default is the default.
TEST(SettingsFile, ThePackagesExampleIsTaken) {
  const std::filesystem::path example =
      std::filesystem::path(AUTOZOOM_TEST_DATA) / ".." / ".." / "packaging" / "lens1.conf";
  std::ifstream in(example);
  ASSERT_TRUE(in) << example;
  std::stringstream text;
  // Read whole into a stringstream because the text is used twice: str() copies it without moving
  // the read position, so the getline loop below still starts at the first line.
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
  // Turns "#record = x" into "record = x" and keeps "# prose" and a lone "#" as they are. Lines
  // are changed, not dropped, so a message still gives the line of the shipped file. As a key may
  // be set only once, the example cannot show a setting both active and commented out.
  for (std::string line; std::getline(text, line);)
    uncommented +=
        (line.size() > 1 && line[0] == '#' && line[1] != ' ' ? line.substr(1) : line) + "\n";
  Options all;
  EXPECT_EQ(ApplySettings(uncommented, "lens1.conf", all), "") << uncommented;
  EXPECT_FALSE(all.record.empty()) << uncommented;
  EXPECT_FALSE(all.metrics.empty()) << uncommented;
}

}  // namespace
