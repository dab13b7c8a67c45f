// The program under faults: the lens line going away, flooded or stalled, sources that fail, and
// wrong set-ups (signals have their own tests). Each run is short: a still image at its own pace,
// --frames.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "program_fixture.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;

TEST(Faults, LensLineGoesAwayMidRun) {
  const std::string image = WriteImage("bright.png", 0);
  LensLine line;
  const ProgramRun run = RunProgram(
      kProgram, {"--source", image, "--serial", line.Path(), "--frames", "60"}, 90, [&](pid_t) {
        ASSERT_TRUE(WaitUntilOpened(line));
        std::this_thread::sleep_for(300ms);
        line.CloseMaster();
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "Read Error: "), 1) << run.err;
  EXPECT_NE(run.out.find("frames handled 60,"), std::string::npos) << run.out;
}

TEST(Faults, FloodOfBytesLeavesThePulsesIntact) {
  const std::string image = WriteImage("bright.png", 0);
  LensLine line;
  std::string sent;
  const ProgramRun run =
      RunProgram(kProgram, {"--source", image, "--serial", line.Path(), "--auto", "--frames", "60"},
                 90, [&](pid_t pid) {
                   std::mt19937 random(7);
                   std::string burst(4096, '\0');
                   // Random bytes with zero bytes among them, in long bursts without a gap, while
                   // the station sends its pulses; what it sends is collected at the same time.
                   // XOFF (0x13) is among them, first in every burst: it must hold nothing.
                   ASSERT_TRUE(WaitUntilOpened(line));
                   line.ReleaseSlave();  // the station's exit then reads as a hang-up
                   while (kill(pid, 0) == 0) {
                     for (char& c : burst) c = static_cast<char>(random() % 4 == 0 ? 0 : random());
                     burst[0] = '\x13';
                     line.Write(burst);
                     bool hung_up = false;
                     sent += line.Read(5ms, &hung_up);
                     if (hung_up) break;
                   }
                 });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("frames handled 60,"), std::string::npos) << run.out;
  ASSERT_GE(sent.size(), kTelePulse.size());
  EXPECT_TRUE(WholeTelePulses(sent));
}

TEST(Faults, StalledLineTimesOutOnceAndAutomaticModeStops) {
  const std::string image = WriteImage("bright.png", 0);
  LensLine line;
  // The lens controller has stopped reading and the line is full: every write is held. Raw
  // already, as the station will set it: a pseudo-terminal that leaves output processing frees
  // room.
  termios raw = line.SlaveTermios();
  cfmakeraw(&raw);
  line.SetSlaveTermios(raw);
  ASSERT_TRUE(line.FillLeavingRoom(0)) << "the line could not be filled";
  const ProgramRun run = RunProgram(
      kProgram, {"--source", image, "--serial", line.Path(), "--auto", "--frames", "45"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "Send Timeout"), 1) << run.err;
  EXPECT_NE(run.out.find("frames handled 45,"), std::string::npos) << run.out;
}

TEST(Faults, SourcesThatCannotBeOpened) {
  const std::string corrupt = Scratch("corrupt.png");
  {
    std::ofstream out(corrupt);
    out << "\x89PNG\r\n\x1a\n this is not a picture";
  }
  for (const std::string& source : {corrupt, Scratch("missing.png"), std::string("/dev/video96")}) {
    SCOPED_TRACE(source);
    const ProgramRun run = RunProgram(kProgram, {"--source", source, "--frames", "5"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("Fail to initialize Kavex."), std::string::npos) << run.err;
  }
}

TEST(Faults, WrongOptionsGiveUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--frames", "-1"},  {"--frames"},
      {"--pulse-ms", "x"}, {"--bogus"},
      {"--source", ""},    {"--record"},
      {"stray"},           {"--pulse-ms", "99999999"},
      {"--serial"},        {"--source", "test:no-such-pattern"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const ProgramRun run = RunProgram(kProgram, args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
  }
}

TEST(Faults, ADirectoryIsRefusedInOneLineWithOrWithoutItsSlash) {
  const std::string directory = Scratch("frames_directory");
  mkdir(directory.c_str(), 0700);
  for (const std::string& source : {directory, directory + "/"}) {
    SCOPED_TRACE(source);
    const ProgramRun run = RunProgram(kProgram, {"--source", source, "--frames", "5"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("'" + source + "' is a directory, not a file"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("usage:"), std::string::npos) << run.err;
  }
}

TEST(Faults, AnUnknownTestPatternListsTheKnownOnes) {
  const ProgramRun run = RunProgram(kProgram, {"--source", "test:no-such-pattern"});
  EXPECT_EQ(run.exit_code, 2) << run.err;
  for (const char* name : {"smpte", "ball", "snow", "pinwheel"})
    EXPECT_NE(run.err.find(name), std::string::npos) << name << " not listed: " << run.err;
  EXPECT_EQ(run.err.find("gst-inspect"), std::string::npos) << run.err;
}

TEST(Faults, AMissingDecoderIsNamedWithItsPackage) {
  const std::string clip = Scratch("h264.mp4");
  const ProgramRun made =
      RunProgram("/usr/bin/gst-launch-1.0",
                 {"-q", "videotestsrc", "num-buffers=5", "!", "video/x-raw,width=64,height=48", "!",
                  "x264enc", "!", "h264parse", "!", "mp4mux", "!", "filesink", "location=" + clip});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // As on a machine without gstreamer1.0-libav: GStreamer reads the ranks when it starts.
  setenv("GST_PLUGIN_FEATURE_RANK", "avdec_h264:NONE,openh264dec:NONE", 1);
  const ProgramRun run = RunProgram(kProgram, {"--source", clip, "--frames", "5"});
  unsetenv("GST_PLUGIN_FEATURE_RANK");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("Fail to initialize Kavex."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("H.264"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("gstreamer1.0-libav"), std::string::npos) << run.err;
}

TEST(Faults, UnusableSerialDevicesLeaveTheStationRunningWithoutALens) {
  const std::string image = WriteImage("bright.png", 0);
  const std::string directory = Scratch("a_directory");
  mkdir(directory.c_str(), 0700);
  const std::string regular = Scratch("a_file");
  std::ofstream(regular) << "not a port";
  for (const std::string& device : {directory, regular}) {
    SCOPED_TRACE(device);
    const ProgramRun run =
        RunProgram(kProgram, {"--source", image, "--serial", device, "--frames", "5", "--unpaced"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("serial port " + device + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("frames handled 5,"), std::string::npos) << run.out;
  }
}

}  // namespace
