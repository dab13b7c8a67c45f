// The run record: its file, its summary line and what it counts of the frames the station reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/run_record.h"
#include "frames.h"
#include "support/test_folder.h"

namespace {

using namespace frames;

TEST(RunRecord, CsvHasOneLinePerAnalysedFrameNumberedByHandledFrames) {
  const auto path = std::filesystem::temp_directory_path() / "autozoom_record_test.csv";
  int limit_calls = 0;
  {
    RunRecord record(4, [&] { ++limit_calls; });
    ASSERT_TRUE(record.OpenRecord(path.string()));
    record.FrameHandled(NotAnalysed());  // auto off: not in the file
    record.FrameHandled(Counted(0, Pulse::Tele));
    record.FrameHandled(Counted(12000));
    record.FrameHandled(Counted(76800, Pulse::Wide));
    EXPECT_EQ(record.FramesHandled(), 4);
    EXPECT_NE(record.Summary().find("frames handled 4, analysed 3, in band 1"), std::string::npos)
        << record.Summary();
  }
  EXPECT_EQ(limit_calls, 1);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "frame,seconds,dark_pixels,pulse");
  const char* expected[] = {"2,", "0,tele", "3,", "12000,", "4,", "76800,wide"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i + 1].rfind(expected[2 * i], 0), 0u) << lines[i + 1];
    EXPECT_TRUE(lines[i + 1].ends_with(expected[2 * i + 1])) << lines[i + 1];
  }
  std::filesystem::remove(path);
}

// In band is the station's word on the frame, from its count; the record takes it whatever
// pulse the frame started (a frame that settles starts none and may be out of the band).
TEST(RunRecord, InBandIsTheFramesWordNotItsPulse) {
  RunRecord record(0, nullptr);
  record.FrameHandled(Counted(11000, Pulse::Tele));  // on the lower limit: out
  record.FrameHandled(Counted(11001));
  record.FrameHandled(Counted(12999));
  record.FrameHandled(Counted(20000));  // settling: no pulse, and out of the band
  EXPECT_NE(record.Summary().find("analysed 4, in band 2 (50.0%"), std::string::npos)
      << record.Summary();
}

TEST(RunRecord, ReversalsCountTurnsOfThePulseDirection) {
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
    for (const Pulse pulse : c.pulses) record.FrameHandled(Counted(12000, pulse));
    EXPECT_NE(record.Summary().find(", reversals " + std::to_string(c.reversals) + ","),
              std::string::npos)
        << record.Summary();
  }
}

// A turn whose pulse never went out is no turn of the lens, and no pulse either.
TEST(RunRecord, APulseNotWrittenIsNoReversal) {
  RunRecord record(0, nullptr);
  record.FrameHandled(Counted(9000, Pulse::Tele));
  record.FrameHandled(Counted(14000, Pulse::Wide, PulseSent::Failed));
  record.FrameHandled(Counted(14000, Pulse::Wide, PulseSent::Skipped));
  record.FrameHandled(Counted(9000, Pulse::Tele));
  EXPECT_NE(record.Summary().find("tele pulses 2, wide pulses 0, failed pulses 1, reversals 0,"),
            std::string::npos)
      << record.Summary();
  EXPECT_NE(record.Summary().find(", reversals 0,"), std::string::npos) << record.Summary();
  record.FrameHandled(Counted(14000, Pulse::Wide));
  EXPECT_NE(record.Summary().find(", reversals 1,"), std::string::npos) << record.Summary();
}

TEST(RunRecord, ARunWithinTheWarmUpHasNoShareAfterIt) {
  RunRecord record(0, nullptr);
  EXPECT_NE(record.Summary().find("; n/a after the first 10 s)"), std::string::npos)
      << record.Summary();
  record.FrameHandled(Counted(12000));
  EXPECT_NE(record.Summary().find("in band 1 (100.0%; n/a after the first 10 s)"),
            std::string::npos)
      << record.Summary();
}

// /dev/full takes the open and the buffered lines; the error shows when they are written out.
TEST(RunRecord, AFullDiskShowsAtCloseOnAShortRun) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  RunRecord record(0, nullptr);
  ASSERT_TRUE(record.OpenRecord("/dev/full"));
  for (int i = 0; i < 30; ++i) record.FrameHandled(Counted(12000));
  EXPECT_TRUE(record.RecordOk()) << "the short record should still sit in the buffer";
  EXPECT_FALSE(record.CloseRecord());
  EXPECT_FALSE(record.RecordOk());
  EXPECT_NE(record.RecordError().find("space"), std::string::npos) << record.RecordError();
  EXPECT_FALSE(record.CloseRecord()) << "a second close keeps the verdict";

  // Mend: a writable file closes cleanly.
  const auto path = std::filesystem::path(test_folder::File("tuning_record.csv"));
  RunRecord good(0, nullptr);
  ASSERT_TRUE(good.OpenRecord(path.string()));
  good.FrameHandled(Counted(12000));
  EXPECT_TRUE(good.CloseRecord()) << good.RecordError();
  EXPECT_GT(std::filesystem::file_size(path), 0u);
}

}  // namespace
