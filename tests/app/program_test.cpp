// The autozoom program end to end: start failures, a missing lens, the record file, the end of a
// source, and the simulated loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "program_fixture.h"

namespace {

using namespace program_test;

TEST(Program, HelpAndUsageErrors) {
  const ProgramRun help = RunProgram(kProgram, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--source"), std::string::npos);
  const ProgramRun wrong = RunProgram(kProgram, {"--frames", "many"});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("usage:"), std::string::npos) << wrong.err;
}

TEST(Program, NoCaptureDeviceFailsToStart) {
  const ProgramRun run = RunProgram(kProgram, {"--source", "/dev/video97", "--frames", "3"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Fail to initialize Kavex."), std::string::npos) << run.err;
}

TEST(Program, MissingSerialDeviceStillShowsFrames) {
  const std::string image = WriteImage("program_missing_serial.png", 500);
  const std::string shot = Scratch("missing_serial_shot.png");
  const ProgramRun run = RunProgram(kProgram, {"--source", image, "--serial", "/dev/ttyNOPE9",
                                               "--frames", "5", "--unpaced", "--screenshot", shot});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("serial port /dev/ttyNOPE9: "), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("frames handled 5,"), std::string::npos) << run.out;
  QImage screenshot(QString::fromStdString(shot));
  EXPECT_FALSE(screenshot.isNull());
}

TEST(Program, RecordHoldsTheCountOfEveryAnalysedFrame) {
  // An image sequence of three pictures: one pulse each way and one in the band. Unpaced, each
  // picture is made when the station asks for it, so a slow run drops none.
  const int counts[] = {4000, 12000, 20000};
  for (int i = 0; i < 3; ++i) WriteImage("program_seq_" + std::to_string(i) + ".png", counts[i]);
  LensLine line;
  const std::string record = Scratch("record.csv");
  const ProgramRun run = RunProgram(
      kProgram, {"--source", Scratch("program_seq_%d.png"), "--serial", line.Path(), "--auto",
                 "--frames", "3", "--record", record, "--pulse-ms", "1", "--unpaced"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = Lines(record);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "frame,seconds,dark_pixels,pulse,time_utc,pulse_sent,run");
  const char* pulses[] = {"tele", "", "wide"};
  const char* sent[] = {"whole", "", "whole"};
  for (int i = 0; i < 3; ++i) {
    std::istringstream fields(lines[i + 1]);
    std::string frame, seconds, dark, pulse, time, fate;
    std::getline(fields, frame, ',');
    std::getline(fields, seconds, ',');
    std::getline(fields, dark, ',');
    std::getline(fields, pulse, ',');
    std::getline(fields, time, ',');
    std::getline(fields, fate, ',');
    EXPECT_EQ(frame, std::to_string(i + 1));
    EXPECT_EQ(dark, std::to_string(counts[i]));
    EXPECT_EQ(pulse, pulses[i]);
    EXPECT_EQ(time.size(), std::string("2026-05-04T12:34:56.789Z").size()) << time;
    EXPECT_EQ(fate, sent[i]);
  }
}

TEST(Program, SourceEndingBeforeTheFrameCountExitsThree) {
  for (int i = 0; i < 2; ++i) WriteImage("program_short_" + std::to_string(i) + ".png", 100);
  LensLine line;
  const ProgramRun run = RunProgram(kProgram, {"--source", Scratch("program_short_%d.png"),
                                               "--serial", line.Path(), "--frames", "50"});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_NE(run.err.find("source ended"), std::string::npos) << run.err;
}

// The gaps between each pulse's zoom command (its last byte) and its zoom stop (its first byte)
// at the far end of the line, for a run of `pulses` frames that each ask for tele.
struct PulseGaps {
  std::vector<std::chrono::milliseconds> gaps;
  std::string error;
};

PulseGaps MeasurePulseGaps(const std::string& image, int pulse_ms, int pulses) {
  using Clock = std::chrono::steady_clock;
  LensLine line;
  PulseGaps result;
  const ProgramRun run = RunProgram(
      kProgram,
      {"--source", image, "--serial", line.Path(), "--auto", "--pulse-ms", std::to_string(pulse_ms),
       "--frames", std::to_string(pulses)},
      90, [&](pid_t) {
        if (!WaitUntilOpened(line)) {
          result.error = "the station did not open its line";
          return;
        }
        for (int i = 0; i < pulses; ++i) {
          const PtyFarEnd::Received command = line.ReadCount(8);
          const auto command_done = Clock::now();
          const PtyFarEnd::Received stop_begins = line.ReadCount(1);
          const auto stop_began = Clock::now();
          const PtyFarEnd::Received stop_rest = line.ReadCount(7);
          const std::string pulse = command.bytes + stop_begins.bytes + stop_rest.bytes;
          if (pulse != kTelePulse) {
            result.error = "pulse " + std::to_string(i) + " came as '" + pulse + "'";
            return;
          }
          result.gaps.push_back(
              std::chrono::duration_cast<std::chrono::milliseconds>(stop_began - command_done));
        }
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return result;
}

// --pulse-ms reaches the station: the pause on the line follows it. A late look at the line can
// only shorten a gap as measured here (both bytes already waiting), so the longest gap of a few
// pulses stands for the long pause and the shortest for the short one. No upper bound: a slow
// machine lengthens every gap.
TEST(Program, PulseLengthOnTheLineFollowsTheOption) {
  using std::chrono::milliseconds;
  const std::string image = WriteImage("pulse_length.png", 0);
  const PulseGaps short_pulses = MeasurePulseGaps(image, 0, 5);
  const PulseGaps long_pulses = MeasurePulseGaps(image, 300, 5);
  ASSERT_EQ(short_pulses.error, "");
  ASSERT_EQ(long_pulses.error, "");
  ASSERT_EQ(short_pulses.gaps.size(), 5u);
  ASSERT_EQ(long_pulses.gaps.size(), 5u);
  const milliseconds shortest =
      *std::min_element(short_pulses.gaps.begin(), short_pulses.gaps.end());
  const milliseconds longest = *std::max_element(long_pulses.gaps.begin(), long_pulses.gaps.end());
  EXPECT_GE(longest, milliseconds(250)) << "--pulse-ms 300";
  EXPECT_GE(longest - shortest, milliseconds(250))
      << "--pulse-ms 0: " << shortest.count() << " ms, --pulse-ms 300: " << longest.count()
      << " ms";
}

TEST(Program, SimulatedLoopReachesTheBand) {
  const std::string record = Scratch("sim.csv");
  const ProgramRun run = RunProgram(
      kProgram, {"--source", "sim", "--auto", "--unpaced", "--frames", "600", "--record", record});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = Lines(record);
  ASSERT_GT(lines.size(), 100u);
  // The loop starts well below the band (11001 to 12999) and brings the count in: most of the
  // second half of the run is inside it (a pulse at its edge now and then is the loop working).
  const std::vector<long long> counts = RecordedCounts(record);
  auto count_at = [&](std::size_t i) { return counts[i - 1]; };
  EXPECT_LE(count_at(1), 11000);
  int in_band = 0, counted = 0;
  for (std::size_t i = lines.size() / 2; i < lines.size(); ++i, ++counted) {
    const long long count = count_at(i);
    if (count > 11000 && count < 13000) ++in_band;
  }
  EXPECT_GE(in_band * 4, counted * 3) << run.out;
}

TEST(Program, RunsOnARealXServer) {
#ifdef AUTOZOOM_SANITIZED
  GTEST_SKIP() << "the X libraries are not built for the sanitizers";
#endif
  if (access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string image = WriteImage("x11.png", 12000);
  const std::string shot = Scratch("x11_shot.png");
  // The test environment asks for the offscreen platform; this run takes the X server's.
  const ProgramRun run = RunProgram(
      "/usr/bin/env", {"-u", "QT_QPA_PLATFORM", "/usr/bin/xvfb-run", "-a", kProgram, "--source",
                       image, "--serial", "/dev/ttyNOPE8", "--frames", "10", "--screenshot", shot});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const QImage screenshot(QString::fromStdString(shot));
  ASSERT_EQ(screenshot.size(), QSize(808, 612));
  // The form's own colour behind the chart, and the chart's frame on it.
  EXPECT_EQ(screenshot.pixel(400, 500) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(screenshot.pixel(40, 500) & 0xFFFFFF, 0x000000u);
}

}  // namespace
