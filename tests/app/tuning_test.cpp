// The loop's tuning as the program takes it: the options and their ranges, and what the run
// record makes of the band, the reversals, a short run and a file that cannot hold the record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/run_record.h"

namespace {

using analysis::Pulse;

// These five values are also what the tables below expect for an option a row leaves out, and
// 12000, the count most record tests use, lies inside this band. Changing a default means changing
// those rows too.
TEST(TuningOptions, DefaultsAreTheStoredValues) {
  const Options o = ParseOptions({}).options;
  EXPECT_EQ(o.tuning.threshold, 60);
  EXPECT_EQ(o.tuning.band.lower, 11000);
  EXPECT_EQ(o.tuning.band.upper, 13000);
  EXPECT_EQ(o.tuning.settle_frames, 0);
  EXPECT_EQ(o.sim_delay, 0);
}

TEST(TuningOptions, ValuesAtTheEdgesOfTheirRanges) {
  // Each row spells out all five values, so it also shows that setting one option leaves the
  // others at their defaults. Both spellings are covered, "--name value" and "--name=value". The
  // narrowest band has limits one apart: 9000:9001 is accepted although no whole number lies
  // strictly between them.
  const struct {
    std::vector<std::string> args;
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
    // Stops here on a refused value, so that a parse error is not followed by five misleading
    // mismatches.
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
  // `range` is only the part of the message that tells what is allowed. Equal limits are refused
  // like reversed ones, and 2147483648 is one more than the highest limit accepted above.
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
    // rfind from position 0 can match only at the very start, so the message has to open with the
    // option's name, as in "--band needs ".
    EXPECT_EQ(error.rfind(c.args[0] + " needs ", 0), 0u) << error;
    EXPECT_NE(error.find(c.range), std::string::npos) << error;
    EXPECT_NE(error.find("'" + c.args[1] + "'"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // An option given as the last word, with no value after it, has to be an error too.
  for (const char* option : {"--threshold", "--band", "--settle-frames", "--sim-delay"}) {
    SCOPED_TRACE(option);
    EXPECT_NE(ParseOptions({option}).error, "");
    EXPECT_NE(UsageText("autozoom").find(option), std::string::npos);
  }
}

// Counts in band by the band the record was given, whatever pulse the station sent.
TEST(TuningRecord, InBandFollowsTheBandNotThePulse) {
  // Both limits are outside the band, so of the four counts only 150 and 199 are in: 2 of 4,
  // 50.0%. Counting the frames without a pulse instead would give 3 of 4.
  RunRecord record(0, nullptr, {100, 200});
  record.FrameHandled(true, 100, Pulse::Tele);  // on the lower limit: out
  record.FrameHandled(true, 150, Pulse::None);
  record.FrameHandled(true, 199, Pulse::None);
  record.FrameHandled(true, 5000, Pulse::None);  // settling: no pulse, and out of the band
  EXPECT_NE(record.Summary().find("analysed 4, in band 2 (50.0%"), std::string::npos)
      << record.Summary();
}

TEST(TuningRecord, ReversalsCountTurnsOfThePulseDirection) {
  // A turn is a pulse that differs from the last one that was not None. The hunting row turns at
  // its third, fifth and sixth pulse, which makes 3.
  const struct {
    const char* what;
    std::vector<Pulse> pulses;
    int reversals;
  } cases[] = {
      {"none", {}, 0},
      {"one way only", {Pulse::Tele, Pulse::Tele, Pulse::None, Pulse::Tele}, 0},
      {"in-band frames between do not hide a turn",
       {Pulse::Tele, Pulse::None, Pulse::None, Pulse::Wide},
       1},
      {"hunting",
       {Pulse::Tele, Pulse::Tele, Pulse::Wide, Pulse::Wide, Pulse::Tele, Pulse::Wide},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunRecord record(0, nullptr);
    for (const Pulse pulse : c.pulses) record.FrameHandled(true, 12000, pulse);
    // The comma after the number makes the match exact: 1 does not pass for 12.
    EXPECT_NE(record.Summary().find(", reversals " + std::to_string(c.reversals) + ","),
              std::string::npos)
        << record.Summary();
  }
}

// A turn whose pulse never went out is no turn of the lens.
TEST(TuningRecord, APulseNotWrittenIsNoReversal) {
  RunRecord record(0, nullptr);
  record.FrameHandled(true, 9000, Pulse::Tele);
  record.FrameHandled(true, 14000, Pulse::Wide);
  // Taking the turn back has to restore the direction as well as the count. If Wide stayed the
  // last direction, the Tele that follows would count as a turn and the summary would not say 0.
  record.PulseNotWritten(Pulse::Wide, true);
  record.FrameHandled(true, 9000, Pulse::Tele);
  EXPECT_NE(record.Summary().find(", reversals 0,"), std::string::npos) << record.Summary();
  record.FrameHandled(true, 14000, Pulse::Wide);
  EXPECT_NE(record.Summary().find(", reversals 1,"), std::string::npos) << record.Summary();
}

TEST(TuningRecord, ARunWithinTheWarmUpHasNoShareAfterIt) {
  // With no frame at all the share after the warm-up is n/a, not a division by zero. The frame
  // added next gives an overall share of 1 in 1, but comes too early to count for the later one.
  RunRecord record(0, nullptr);
  EXPECT_NE(record.Summary().find("; n/a after the first 10 s)"), std::string::npos)
      << record.Summary();
  record.FrameHandled(true, 12000, Pulse::None);
  EXPECT_NE(record.Summary().find("in band 1 (100.0%; n/a after the first 10 s)"),
            std::string::npos)
      << record.Summary();
}

// /dev/full takes the open and the buffered lines; the error shows when they are written out.
TEST(TuningRecord, AFullDiskShowsAtCloseOnAShortRun) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  RunRecord record(0, nullptr);
  ASSERT_TRUE(record.OpenRecord("/dev/full"));
  // Thirty lines are few enough to stay in the buffer. Many more would be written out during the
  // loop, and the error would show before the close that is tested here.
  for (int i = 0; i < 30; ++i) record.FrameHandled(true, 12000, Pulse::None);
  EXPECT_TRUE(record.RecordOk()) << "the short record should still sit in the buffer";
  EXPECT_FALSE(record.CloseRecord());
  EXPECT_FALSE(record.RecordOk());
  // Looks for one word of the system's text for a full disk, "No space left on device".
  EXPECT_NE(record.RecordError().find("space"), std::string::npos) << record.RecordError();
  EXPECT_FALSE(record.CloseRecord()) << "a second close keeps the verdict";

  // Mend: a writable file closes cleanly.
  const auto path = std::filesystem::path(::testing::TempDir()) / "tuning_record.csv";
  // A new record, because the failed one keeps its error.
  RunRecord good(0, nullptr);
  ASSERT_TRUE(good.OpenRecord(path.string()));
  good.FrameHandled(true, 12000, Pulse::None);
  EXPECT_TRUE(good.CloseRecord()) << good.RecordError();
  EXPECT_GT(std::filesystem::file_size(path), 0u);
  std::filesystem::remove(path);
}

}  // namespace
