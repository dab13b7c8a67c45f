#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/options.h"
#include "app/run_record.h"

namespace {

TEST(Options, DefaultsAndEveryOption) {
  auto r = ParseOptions({});
  EXPECT_TRUE(r.error.empty());
  EXPECT_EQ(r.options.source, "/dev/video0");
  EXPECT_EQ(r.options.pulse_ms, 10);
  EXPECT_FALSE(r.options.auto_mode);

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
  EXPECT_EQ(r.options.pulse_ms, 0);
  EXPECT_TRUE(r.options.unpaced);
}

TEST(Options, WrongOptionsAndValuesAreUsageErrors) {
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

TEST(RunRecord, CsvHasOneLinePerAnalysedFrameNumberedByHandledFrames) {
  const auto path = std::filesystem::temp_directory_path() / "autozoom_record_test.csv";
  int limit_calls = 0;
  {
    RunRecord record(4, [&] { ++limit_calls; });
    ASSERT_TRUE(record.OpenRecord(path.string()));
    record.FrameHandled(false, 0, analysis::Pulse::None);  // auto off: not in the file
    record.FrameHandled(true, 0, analysis::Pulse::Tele);
    record.FrameHandled(true, 12000, analysis::Pulse::None);
    record.FrameHandled(true, 76800, analysis::Pulse::Wide);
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

}  // namespace
