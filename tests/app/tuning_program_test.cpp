// The operator's loop end to end: threshold, band and settle frames reach the station, the
// simulated loop hunts with a late camera and settles with --settle-frames, and nothing is
// reported that did not happen nor lost in silence.
#include <array>
#include <sstream>
#include <thread>

#include "program_fixture.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;

// The hang guard for one run of the station: a sanitizer build on a busy machine starts slowly.
constexpr int kGuardSeconds = 240;

// The dark-pixel count and the pulse of every line of a record, header left out.
struct RecordLine {
  int dark = -1;
  std::string pulse;
};
std::vector<RecordLine> ReadRecord(const std::string& path) {
  std::vector<RecordLine> rows;
  const std::vector<std::string> lines = Lines(path);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string frame, seconds, dark, pulse;
    std::getline(fields, frame, ',');
    std::getline(fields, seconds, ',');
    std::getline(fields, dark, ',');
    std::getline(fields, pulse, ',');
    rows.push_back({std::stoi(dark), pulse});
  }
  return rows;
}

int LinesWith(const std::string& text, const std::string& what) {
  int count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) count += line.find(what) != std::string::npos;
  return count;
}

TEST(Tuning, BadValuesGiveOneLineNamingTheOptionAndItsRange) {
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--threshold", "255"},
       "autozoom: --threshold needs a whole number from 0 to 254, not '255'"},
      {{"--band", "13000:11000"},
       "autozoom: --band needs LOW:HIGH, whole numbers with 0 <= LOW < HIGH, not '13000:11000'"},
      {{"--settle-frames", "101"},
       "autozoom: --settle-frames needs a whole number from 0 to 100, not '101'"},
      {{"--sim-delay", "-1"}, "autozoom: --sim-delay needs a whole number from 0 to 30, not '-1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProgramRun run = RunProgram(kProgram, c.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.line) << run.err;
    EXPECT_EQ(Occurrences(run.err, "autozoom:"), 1) << run.err;
  }
}

// A grey picture (red 100) with 500 black pixels: threshold and band decide what it counts and
// which pulse it gets.
TEST(Tuning, ThresholdAndBandReachTheStation) {
  const std::string image = Scratch("tuning_grey.png");
  test_image::Write(test_image::DarkPixels(320, 240, 500, {100, 100, 100}), image);
  const struct {
    std::vector<std::string> tuning;
    int dark;
    const char* pulse;
  } cases[] = {
      {{}, 500, "tele"},
      {{"--threshold", "99"}, 500, "tele"},
      {{"--threshold", "100"}, 76800, "wide"},  // red 100 is no longer above the threshold
      {{"--band", "499:501"}, 500, ""},
      {{"--band", "500:600"}, 500, "tele"},  // on the lower limit
      {{"--band", "100:500"}, 500, "wide"},  // on the upper limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tuning));
    const std::string record = Scratch("tuning_threshold.csv");
    unlink(record.c_str());  // a record is appended to: each case starts its own
    LensLine line;
    std::vector<std::string> args = {"--source", image,        "--serial", line.Path(),
                                     "--auto",   "--frames",   "3",        "--record",
                                     record,     "--pulse-ms", "0",        "--unpaced"};
    args.insert(args.end(), c.tuning.begin(), c.tuning.end());
    const ProgramRun run = RunProgram(kProgram, args, kGuardSeconds);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<RecordLine> rows = ReadRecord(record);
    ASSERT_EQ(rows.size(), 3u);
    for (const RecordLine& row : rows) {
      EXPECT_EQ(row.dark, c.dark);
      EXPECT_EQ(row.pulse, c.pulse);
    }
    EXPECT_EQ(SummaryFigure(run.out, "in band"), *c.pulse ? 0 : 3) << run.out;
  }
}

// A bright picture asks for tele on every frame; with two settle frames only every third frame
// starts a pulse, and the line carries exactly those.
TEST(Tuning, SettleFramesHoldThePulsesBackButCountEveryFrame) {
  const std::string image = WriteImage("tuning_bright.png", 0);
  const std::string record = Scratch("tuning_settle.csv");
  LensLine line;
  const ProgramRun run =
      RunProgram(kProgram,
                 {"--source", image, "--serial", line.Path(), "--auto", "--frames", "9", "--record",
                  record, "--pulse-ms", "0", "--unpaced", "--settle-frames", "2"},
                 kGuardSeconds);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<RecordLine> rows = ReadRecord(record);
  ASSERT_EQ(rows.size(), 9u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].dark, 0) << i;
    EXPECT_EQ(rows[i].pulse, i % 3 == 0 ? "tele" : "") << i;
  }
  EXPECT_EQ(SummaryFigure(run.out, "tele pulses"), 3) << run.out;
  EXPECT_EQ(SummaryFigure(run.out, "in band"), 0) << run.out;  // settling is not being in the band
  const std::string sent = line.Drain(200ms);
  EXPECT_EQ(sent, kTelePulse + kTelePulse + kTelePulse);
}

// The scene's delay counts its own frames. Unpaced, every frame it makes is handled, so the delay
// the station sees is the same on any machine, and the scene's clock runs on its frames; at the
// source's pace a slow one (a sanitizer build) drops frames and with them part of the delay. A
// pulse moves the lens for its length in time either way. 600 frames are 20 s of a camera; the
// two runs go side by side.
TEST(Tuning, ALateCameraMakesTheLoopHuntAndSettleFramesTameIt) {
  const std::string delay = "8";
  std::array<std::string, 2> records = {Scratch("hunt.csv"), Scratch("settle.csv")};
  std::array<ProgramRun, 2> runs;
  auto run_loop = [&](int i) {
    std::vector<std::string> args = {"--source", "sim",      "--auto",      "--unpaced",
                                     "--frames", "600",      "--pulse-ms",  "25",
                                     "--record", records[i], "--sim-delay", delay};
    if (i == 1) args.insert(args.end(), {"--settle-frames", delay});
    runs[i] = RunProgram(kProgram, args, 2 * kGuardSeconds);
  };
  std::thread settled(run_loop, 1);
  run_loop(0);
  settled.join();
  ASSERT_EQ(runs[0].exit_code, 0) << runs[0].err;
  ASSERT_EQ(runs[1].exit_code, 0) << runs[1].err;
  const long long hunting = SummaryFigure(runs[0].out, "reversals");
  const long long tamed = SummaryFigure(runs[1].out, "reversals");
  EXPECT_GE(hunting, 10) << runs[0].out;
  EXPECT_LE(2 * tamed, hunting) << runs[1].out;
  // Settling slows the approach but still gets there, and stays: half the last third of the run
  // or more lies in the band.
  const std::vector<RecordLine> rows = ReadRecord(records[1]);
  ASSERT_EQ(rows.size(), 600u);
  int in_band = 0;
  for (std::size_t i = 400; i < rows.size(); ++i)
    in_band += rows[i].dark > 11000 && rows[i].dark < 13000;
  EXPECT_GE(in_band, 100) << runs[1].out;
}

// The record's clock starts before the station does, and a sanitizer build can take longer
// than 10 s to start: the record's last line says which figure the summary owes.
TEST(Tuning, ARunWithinTheFirstTenSecondsHasNoShareAfterThem) {
  const std::string image = WriteImage("tuning_short.png", 12000);
  const std::string record = Scratch("tuning_short.csv");
  PtyFarEnd line;  // automatic mode analyses only while the lens line is up
  const ProgramRun run = RunProgram(
      kProgram,
      {"--source", image, "--serial", line.Path(), "--auto", "--frames", "5", "--record", record},
      kGuardSeconds);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = Lines(record);
  ASSERT_EQ(lines.size(), 6u);
  const double last_seconds = std::stod(lines.back().substr(lines.back().find(',') + 1));
  const std::string share = last_seconds < 10.0 ? "n/a" : "100.0%";
  EXPECT_NE(run.out.find("in band 5 (100.0%; " + share + " after the first 10 s)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(", reversals 0, "), std::string::npos) << run.out;
}

// /dev/full takes the open but not the header: the run goes on, the failure is told once when it
// happens, and the end says the record is incomplete, with exit 1.
TEST(Tuning, ARecordThatCannotBeWrittenIsOneLineAndExitOne) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
  // The simulated loop: quick in every build, and it records every frame.
  for (const char* frames : {"30", "400"}) {
    SCOPED_TRACE(frames);
    const ProgramRun run = RunProgram(
        kProgram,
        {"--source", "sim", "--auto", "--frames", frames, "--unpaced", "--record", "/dev/full"},
        kGuardSeconds);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(LinesWith(run.err, "/dev/full"), 1) << run.err;
    EXPECT_EQ(LinesWith(run.err, "autozoom: writing /dev/full failed: No space left on device"), 1)
        << run.err;
    EXPECT_EQ(LinesWith(run.err, "autozoom: the record is incomplete: "), 1) << run.err;
    EXPECT_NE(run.out.find(std::string("frames handled ") + frames), std::string::npos) << run.out;
  }
}

// A record that cannot even be opened is the same kind of failure as a full disk: exit 1, not a
// usage error, and no run.
TEST(Tuning, ARecordThatCannotBeOpenedIsOneLineAndExitOne) {
  // A file that holds something else is not appended to: it is left as it was.
  const std::string other = Scratch("not_a_record.csv");
  { std::ofstream(other) << "frame,seconds,dark_pixels,pulse\n1,0.0,5,tele\n"; }
  const struct {
    std::string record;
    std::string reason;
  } cases[] = {
      {Scratch("no_such_folder") + "/run.csv", "No such file or directory"},
      {other, "it holds something other than this station's record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const ProgramRun run = RunProgram(
        kProgram, {"--source", "sim", "--auto", "--frames", "3", "--unpaced", "--record", c.record},
        kGuardSeconds);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(LinesWith(run.err, c.record), 1) << run.err;
    EXPECT_NE(run.err.find("autozoom: cannot write " + c.record + ": " + c.reason),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("usage:"), std::string::npos) << run.err;
  }
  EXPECT_EQ(Lines(other).size(), 2u);
  unlink(other.c_str());
}

TEST(Tuning, AScreenshotThatCannotBeWrittenIsOneLineAndExitOne) {
  const std::string image = WriteImage("tuning_shot.png", 12000);
  const std::string shot = Scratch("no_such_folder") + "/shot.png";
  const ProgramRun run = RunProgram(
      kProgram,
      {"--source", image, "--serial", "/dev/ttyNOPE7", "--frames", "3", "--screenshot", shot},
      kGuardSeconds);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(LinesWith(run.err, shot), 1) << run.err;
  EXPECT_NE(run.err.find("autozoom: cannot write the screenshot " + shot), std::string::npos)
      << run.err;
}

// The simulated scene follows only the simulated lens: with an outside one the loop is open,
// and the operator is told once.
TEST(Tuning, TheSimulatedSceneWithAnOutsideLensSaysSo) {
  const std::string says = "the simulated scene does not follow an outside lens";
  LensLine line;
  const ProgramRun outside = RunProgram(
      kProgram, {"--source", "sim", "--serial", line.Path(), "--frames", "3"}, kGuardSeconds);
  EXPECT_EQ(outside.exit_code, 0) << outside.err;
  EXPECT_EQ(LinesWith(outside.err, says), 1) << outside.err;
  const ProgramRun own =
      RunProgram(kProgram, {"--source", "sim", "--frames", "3", "--unpaced"}, kGuardSeconds);
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(LinesWith(own.err, says), 0) << own.err;
}

}  // namespace
