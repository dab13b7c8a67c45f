// The record file as the program takes it: what can be no record, one station a file, each run's
// settings beside its rows, read back as a spreadsheet or a script would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "program_fixture.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;

// A FIFO would block the station for good once nobody reads it, and a second station on one
// record would mix its rows into the first's: both are refused at the start with exit status 2,
// which a service does not try again, and a line that names the file.
TEST(RecordFile, WhatCanBeNoRecordIsRefusedWithExitTwo) {
  const std::string fifo = Scratch("fifo.csv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ProgramRun refused =
      RunProgram(kProgram, {"--source", "sim", "--frames", "3", "--unpaced", "--record", fifo});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_NE(refused.err.find("autozoom: cannot write " + fifo + ": it is a FIFO"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("usage:"), std::string::npos) << refused.err;
  // Standard output, where the summary goes: here a pipe to the test.
  const ProgramRun to_output = RunProgram(
      kProgram, {"--source", "sim", "--frames", "3", "--unpaced", "--record", "/dev/stdout"});
  EXPECT_EQ(to_output.exit_code, 2) << to_output.err;
  EXPECT_NE(to_output.err.find("autozoom: cannot write /dev/stdout: it is a FIFO"),
            std::string::npos)
      << to_output.err;
  EXPECT_EQ(to_output.out, "");

  const std::string record = Scratch("lens1.csv");
  ProgramRun second;
  const ProgramRun first =
      RunProgram(kProgram, {"--source", "sim", "--auto", "--record", record}, 90, [&](pid_t pid) {
        const auto guard = std::chrono::steady_clock::now() + test_deadline::Share(30s);
        while (Lines(record).size() < 3 && std::chrono::steady_clock::now() < guard)
          std::this_thread::sleep_for(50ms);
        second = RunProgram(kProgram, {"--source", "sim", "--auto", "--frames", "3", "--unpaced",
                                       "--record", record});
        kill(pid, SIGTERM);
      });
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(second.exit_code, 2) << second.err;
  EXPECT_NE(second.err.find("autozoom: cannot write " + record + ": another station writes it"),
            std::string::npos)
      << second.err;
  const std::vector<std::string> lines = Lines(record);
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind(std::to_string(i) + ",", 0), 0u) << "one run's frames: " << lines[i];
}

// A name with time fields is the file of the run's start, said at the start with how often a
// new one begins; a folder that is not there is named as the file, not as the pattern.
TEST(RecordFile, ANameWithTimeFieldsIsToldAtTheStart) {
  const std::string pattern = Scratch("run-%Y%m%d-%H%M%S.csv");
  const std::time_t before = std::time(nullptr);
  const ProgramRun run =
      RunProgram(kProgram, {"--source", "sim", "--frames", "3", "--unpaced", "--record", pattern});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("autozoom: recording to " + Scratch("run-")), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(".csv; a new file at each hour's turn (UTC)\n"), std::string::npos)
      << run.err;
  std::tm utc{};
  gmtime_r(&before, &utc);
  char year[8];
  std::strftime(year, sizeof year, "%Y", &utc);
  const std::string missing = Scratch("no-%Y") + "/run.csv";
  const ProgramRun refused =
      RunProgram(kProgram, {"--source", "sim", "--frames", "3", "--unpaced", "--record", missing});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("autozoom: cannot write " + Scratch("no-") + year +
                             "/run.csv: No such file or directory"),
            std::string::npos)
      << refused.err;
}

// Every frame has a row, counted or not (automatic mode off: no count), and every row names its
// run, whose settings are in NAME.runs.csv: both read back with Python's csv module, a source
// with a comma and a quote in its name included.
TEST(RecordFile, EachRunsSettingsAreReadBackWithItsRows) {
  if (access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "python3 is missing (scripts/bootstrap)";
  const std::string image = WriteImage("dark, \"quoted\".png", 12000);
  const std::string record = Scratch("run.csv");
  LensLine line;
  const ProgramRun counted =
      RunProgram(kProgram, {"--source", image, "--serial", line.Path(), "--auto", "--frames", "4",
                            "--unpaced", "--record", record, "--band", "100:30000", "--threshold",
                            "50", "--pulse-ms", "7", "--settle-frames", "2"});
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  const ProgramRun watched =
      RunProgram(kProgram, {"--source", image, "--frames", "3", "--unpaced", "--record", record});
  ASSERT_EQ(watched.exit_code, 0) << watched.err;

  const std::string script = R"(
import csv, sys
with open(sys.argv[1], newline='') as f:
    rows = list(csv.DictReader(f))
with open(sys.argv[2], newline='') as f:
    runs = {r['run']: r for r in csv.DictReader(f)}
seen = []
for row in rows:
    if row['run'] not in seen:
        seen.append(row['run'])
for run in seen:
    r = runs[run]
    mine = [row for row in rows if row['run'] == run]
    print(r['source'], r['auto'], r['band_lower'], r['band_upper'], r['threshold'],
          r['pulse_ms'], r['settle_frames'], r['version'] != '', r['pid'].isdigit(),
          len(mine), sum(1 for row in mine if row['dark_pixels'] != ''),
          [row['frame'] for row in mine], sep='|')
print(len(runs))
)";
  const ProgramRun read =
      RunProgram("/usr/bin/python3", {"-c", script, record, Scratch("run.runs.csv")});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, image + "|1|100|30000|50|7|2|True|True|4|4|['1', '2', '3', '4']\n" + image +
                          "|0|11000|13000|60|10|0|True|True|3|0|['1', '2', '3']\n2\n");
}

}  // namespace
