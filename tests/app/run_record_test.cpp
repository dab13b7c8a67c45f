// The run record: its file, its summary line and what it counts of the frames the station reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/run_record.h"
#include "frames.h"

namespace {

using namespace frames;
namespace fs = std::filesystem;

// Each test's files in a folder of its own, removed when the test passed.
class RecordFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::path(::testing::TempDir()) /
              ("record_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(folder_);
  }
  std::string File(const std::string& name) const { return (folder_ / name).string(); }

  fs::path folder_;
};

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

const std::string kHeaderLine = "frame,seconds,dark_pixels,pulse,time_utc,pulse_sent,run";
std::vector<std::string> Fields(const std::string& row) {
  std::vector<std::string> fields(1);
  for (char c : row) {
    if (c == ',')
      fields.emplace_back();
    else
      fields.back().push_back(c);
  }
  return fields;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// 2026-05-04T12:34:56.789Z
bool IsUtcTime(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  return true;
}

bool IsSeconds(const std::string& text) {
  const auto dot = text.find('.');
  return dot != std::string::npos && AllDigits(text.substr(0, dot)) && text.size() - dot - 1 == 6 &&
         AllDigits(text.substr(dot + 1));
}

// frame, seconds, count, pulse, UTC time with milliseconds, what became of the pulse, the run
// (its start). A frame that was not analysed has no count and no pulse.
bool IsRow(const std::string& row) {
  const std::vector<std::string> f = Fields(row);
  return f.size() == 7 && AllDigits(f[0]) && IsSeconds(f[1]) &&
         (AllDigits(f[2]) || (f[2].empty() && f[3].empty() && f[5].empty())) &&
         (f[3].empty() || f[3] == "tele" || f[3] == "wide") && IsUtcTime(f[4]) &&
         (f[5].empty() || f[5] == "whole" || f[5] == "failed" || f[5] == "skipped") &&
         IsUtcTime(f[6]);
}

// Where rows were lost: the first frame lost, its seconds and time, no count, no pulse.
bool IsGapRow(const std::string& row) {
  const std::vector<std::string> f = Fields(row);
  return f.size() == 7 && AllDigits(f[0]) && IsSeconds(f[1]) && f[2].empty() && f[3].empty() &&
         IsUtcTime(f[4]) && f[5] == "gap" && IsUtcTime(f[6]);
}

using RunRecordFile = RecordFolder;

TEST_F(RunRecordFile, CsvHasOneLinePerFrameNumberedByHandledFrames) {
  const std::string path = File("run.csv");
  int limit_calls = 0;
  {
    RunRecord record(4, [&] { ++limit_calls; });
    ASSERT_TRUE(record.OpenRecord(path));
    record.FrameHandled(NotAnalysed());  // auto off: a row without a count
    record.FrameHandled(Counted(0, Pulse::Tele));
    record.FrameHandled(Counted(12000));
    record.FrameHandled(Counted(76800, Pulse::Wide, PulseSent::Failed));
    EXPECT_EQ(FileLines(path).size(), 5u) << "every row is in the file as soon as it is made";
    EXPECT_EQ(record.FramesHandled(), 4);
    EXPECT_NE(record.Summary().find("frames handled 4, analysed 3, in band 1"), std::string::npos)
        << record.Summary();
  }
  EXPECT_EQ(limit_calls, 1);
  const std::vector<std::string> lines = FileLines(path);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], kHeaderLine);
  const char* expected[] = {"1,", ",,,",     "Z,,", "2,", "0,tele,",     ",whole,",
                            "3,", "12000,,", "Z,,", "4,", "76800,wide,", ",failed,"};
  const std::string run = Fields(lines[1])[6];
  for (int i = 0; i < 4; ++i) {
    const std::string& line = lines[i + 1];
    EXPECT_TRUE(IsRow(line)) << line;
    EXPECT_EQ(line.rfind(expected[3 * i], 0), 0u) << line;
    EXPECT_NE(line.find(expected[3 * i + 1]), std::string::npos) << line;
    EXPECT_NE(line.find(expected[3 * i + 2]), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("," + run)) << "one run: " << line;
  }
}

// A restart must not cost the rows of the run before: each run appends its own.
TEST_F(RunRecordFile, TwoRunsOnOnePathLeaveBothRunsRows) {
  const std::string path = File("lens1.csv");
  for (int run = 0; run < 2; ++run) {
    RunRecord record(0, nullptr);
    ASSERT_TRUE(record.OpenRecord(path)) << record.RecordError();
    record.FrameHandled(Counted(1000 + run, Pulse::Tele));
    record.FrameHandled(Counted(14000 + run, Pulse::Wide, PulseSent::Skipped));
    EXPECT_TRUE(record.CloseRecord()) << record.RecordError();
  }
  const std::vector<std::string> lines = FileLines(path);
  ASSERT_EQ(lines.size(), 5u) << FileText(path);
  EXPECT_EQ(lines[0], kHeaderLine) << "one header, written only to the new file";
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(IsRow(lines[i])) << lines[i];
  EXPECT_EQ(lines[1].rfind("1,", 0), 0u) << lines[1];
  EXPECT_NE(lines[2].find(",14000,wide,"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(",skipped,"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind("1,", 0), 0u) << "the second run counts its own frames: " << lines[3];
  EXPECT_NE(lines[4].find(",14001,wide,"), std::string::npos) << lines[4];
}

// What is already at the path decides: an empty file gets the header, a record is appended to,
// anything else is refused and left as it was.
TEST_F(RunRecordFile, AFileThatIsNoRecordIsRefusedAndLeftAlone) {
  const struct {
    const char* what;
    std::string content;
    bool opens;
  } cases[] = {
      {"empty", "", true},
      {"a record", kHeaderLine + "\n", true},
      {"a record of the older columns", "frame,seconds,dark_pixels,pulse\n1,0.000000,5,tele\n",
       false},
      {"some other file", "#!/bin/sh\nrm -rf /\n", false},
      {"the header cut short", "frame,seconds,dark", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = File("existing.csv");
    WriteText(path, c.content);
    RunRecord record(0, nullptr);
    EXPECT_EQ(record.OpenRecord(path), c.opens) << record.RecordError();
    record.FrameHandled(Counted(12000));
    record.CloseRecord();
    if (c.opens) {
      const std::vector<std::string> lines = FileLines(path);
      ASSERT_EQ(lines.size(), 2u) << FileText(path);
      EXPECT_EQ(lines[0], kHeaderLine);
      EXPECT_TRUE(IsRow(lines[1])) << lines[1];
    } else {
      EXPECT_EQ(FileText(path), c.content);
      EXPECT_NE(record.RecordError().find("its first line is not \"" + kHeaderLine + "\""),
                std::string::npos)
          << record.RecordError();
    }
  }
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

// /dev/full takes the open but no row: the failure shows at once, the run goes on, and at the
// close the record says it is incomplete.
TEST_F(RunRecordFile, AFullDiskShowsAtTheFirstRowAndAtTheClose) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full on this machine";
  RunRecord record(0, nullptr);
  ASSERT_TRUE(record.OpenRecord("/dev/full")) << "a full disk is no reason not to start";
  EXPECT_FALSE(record.RecordError().empty()) << "the header could not be written";
  for (int i = 0; i < 30; ++i) record.FrameHandled(Counted(12000));
  EXPECT_EQ(record.FramesHandled(), 30) << "the run goes on";
  EXPECT_EQ(record.RowsLost(), 30);
  EXPECT_EQ(record.RecordWriteErrors(), 31) << "the header and every row";
  EXPECT_NE(record.RecordError().find("space"), std::string::npos) << record.RecordError();
  EXPECT_FALSE(record.CloseRecord());
  EXPECT_FALSE(record.RecordOk());
  EXPECT_FALSE(record.CloseRecord()) << "a second close keeps the verdict";

  // Mend: a writable file closes cleanly.
  const std::string path = File("good.csv");
  RunRecord good(0, nullptr);
  ASSERT_TRUE(good.OpenRecord(path));
  good.FrameHandled(Counted(12000));
  EXPECT_TRUE(good.CloseRecord()) << good.RecordError();
  EXPECT_EQ(FileLines(path).size(), 2u);
}

// The file-size limit stands in for a disk that fills and is then given space: writing fails
// part way, the file keeps whole rows, and once writing works again a row marks the gap and
// the record goes on.
TEST_F(RunRecordFile, ARecordResumesAfterWritingFailedAndMarksTheGap) {
  const std::string path = File("limited.csv");
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  RunRecord record(0, nullptr);
  ASSERT_TRUE(record.OpenRecord(path));
  for (int i = 0; i < 3; ++i) record.FrameHandled(Counted(12000));
  const auto kept = fs::file_size(path);
  // Room for a part of the next row only.
  rlimit limited = saved;
  limited.rlim_cur = kept + 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  for (int i = 0; i < 4; ++i) record.FrameHandled(Counted(9000, Pulse::Tele));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  sigaction(SIGXFSZ, &before, nullptr);
  EXPECT_EQ(fs::file_size(path), kept) << "a row cut short was left in the file";
  EXPECT_EQ(record.RowsLost(), 4);
  EXPECT_EQ(record.RecordWriteErrors(), 4);
  EXPECT_EQ(record.RecordError(), "File too large");

  for (int i = 0; i < 2; ++i) record.FrameHandled(Counted(14000, Pulse::Wide));
  EXPECT_EQ(record.RecordWriteErrors(), 4) << "writing works again";
  EXPECT_FALSE(record.CloseRecord()) << "rows were lost: the record is incomplete";
  const std::vector<std::string> lines = FileLines(path);
  ASSERT_EQ(lines.size(), 7u) << FileText(path);
  for (int i : {1, 2, 3, 5, 6}) EXPECT_TRUE(IsRow(lines[i])) << lines[i];
  EXPECT_TRUE(IsGapRow(lines[4])) << lines[4];
  EXPECT_EQ(lines[4].rfind("4,", 0), 0u) << "the gap begins at the first frame lost: " << lines[4];
  EXPECT_EQ(lines[5].rfind("8,", 0), 0u) << lines[5];
}

// The name's strftime fields, in UTC: a new file, with its own header, when the name changes.
TEST_F(RunRecordFile, ANameWithTimeFieldsStartsANewFileWhenItChanges) {
  using namespace std::chrono;
  const RecordFile::WallClock::time_point day1 = sys_days{2026y / 5 / 4} + 23h + 59min + 59s;
  const RecordFile::WallClock::time_point day2 = day1 + 2s;
  const struct {
    const char* pattern;
    const char* name;
  } names[] = {
      {"lens1-%F.csv", "lens1-2026-05-04.csv"},
      {"lens1.csv", "lens1.csv"},
      {"%Y/%m/%d-%H%M%S-100%%.csv", "2026/05/04-235959-100%.csv"},
  };
  for (const auto& n : names) EXPECT_EQ(RecordFile::NameFor(n.pattern, day1), n.name);

  RecordFile file(File("lens1-%F.csv"));
  ASSERT_EQ(file.Open(day1).outcome, RecordFile::Outcome::Written);
  ASSERT_EQ(file.Append("1,0.000000,5,,2026-05-04T23:59:59.000Z,\n", day1).outcome,
            RecordFile::Outcome::Written);
  ASSERT_EQ(file.Append("2,2.000000,5,,2026-05-05T00:00:01.000Z,\n", day2).outcome,
            RecordFile::Outcome::Written);
  EXPECT_EQ(file.Name(), File("lens1-2026-05-05.csv"));
  file.Close();
  for (const char* day : {"lens1-2026-05-04.csv", "lens1-2026-05-05.csv"}) {
    const std::vector<std::string> lines = FileLines(File(day));
    ASSERT_EQ(lines.size(), 2u) << day;
    EXPECT_EQ(lines[0], kHeaderLine) << day;
  }
}

// A name's time fields stamp the run; a new file begins only at the turn of the finest period
// the name holds, an hour at the finest: a stamp to the second is no file a second.
TEST_F(RunRecordFile, ANamesTimeFieldsStampTheRunAndTurnOnlyAtTheirPeriod) {
  using Turn = RecordFile::Turn;
  const struct {
    const char* pattern;
    Turn turn;
  } turns[] = {
      {"lens1.csv", Turn::Never},        {"100%%.csv", Turn::Never},
      {"run-%s.csv", Turn::Never},       {"run-%M%S.csv", Turn::Never},
      {"lens1-%Y.csv", Turn::Year},      {"lens1-%Y-%m.csv", Turn::Month},
      {"lens1-%F.csv", Turn::Day},       {"lens1-%Y%m%d.csv", Turn::Day},
      {"lens1-%G-W%V.csv", Turn::Day},   {"lens1-%-d.%b.csv", Turn::Day},
      {"lens1-%F-%H.csv", Turn::Hour},   {"run-%Y%m%d-%H%M%S.csv", Turn::Hour},
      {"run-%Y%m%d-%T.csv", Turn::Hour}, {"%Y/%m/%d-%OH%%.csv", Turn::Hour},
  };
  for (const auto& t : turns) EXPECT_EQ(RecordFile::TurnOf(t.pattern), t.turn) << t.pattern;

  using namespace std::chrono;
  const RecordFile::WallClock::time_point start = sys_days{2026y / 5 / 4} + 10h + 59min + 58s;
  RecordFile file(File("run-%Y%m%d-%H%M%S.csv"));
  ASSERT_EQ(file.Open(start).outcome, RecordFile::Outcome::Written);
  for (const auto later : {1s, 2s, 3s}) {
    ASSERT_EQ(file.Append("1,0.000000,5,,2026-05-04T10:59:59.000Z,\n", start + later).outcome,
              RecordFile::Outcome::Written);
  }
  EXPECT_EQ(file.Name(), File("run-20260504-110000.csv")) << "a new file at the hour's turn";
  file.Close();
  const std::vector<std::string> first = FileLines(File("run-20260504-105958.csv"));
  ASSERT_EQ(first.size(), 2u) << "the seconds stamp the run, not every second";
  EXPECT_EQ(first[0], kHeaderLine);
  EXPECT_EQ(FileLines(File("run-20260504-110000.csv")).size(), 3u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++files;
  EXPECT_EQ(files, 2u);
}

// Only a file keeps a record: a FIFO blocks the station for good once nobody reads it, a socket
// or a terminal keeps nothing, the station's own output is overwritten by the summary. They are
// refused at once as no record at all; a device that keeps nothing on purpose (/dev/null) and a
// new file are taken.
TEST_F(RunRecordFile, OnlyAFileOrANullDeviceIsTakenAsTheRecord) {
  const std::string fifo = File("fifo.csv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = File("socket.csv");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string tty = ptsname(terminal);
  const std::string output = File("output.txt");
  const struct {
    const char* what;
    std::string path;
    bool opens;
    bool unfit;
    std::string reason;
    bool as_stdout = false;
  } cases[] = {
      {"a FIFO", fifo, false, true, "it is a FIFO"},
      {"a socket", socket_path, false, true, "it is a socket"},
      {"a terminal", tty, false, true, "it is a terminal"},
      {"the station's own output", output, false, true, "the station's own output", true},
      {"a folder", folder_.string(), false, false, "Is a directory"},
      {"/dev/null", "/dev/null", true, false, ""},
      {"a new file", File("new.csv"), true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunRecord record(0, nullptr);
    bool opened = false;
    if (c.as_stdout) {
      // Standard output sent to a file, as a shell's > does; nothing is printed meanwhile.
      std::fflush(stdout);
      const int saved = dup(STDOUT_FILENO);
      const int file = open(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(file, STDOUT_FILENO);
      close(file);
      opened = record.OpenRecord(c.path);
      dup2(saved, STDOUT_FILENO);
      close(saved);
    } else {
      opened = record.OpenRecord(c.path);
    }
    EXPECT_EQ(opened, c.opens) << record.RecordError();
    EXPECT_EQ(record.RecordUnfit(), c.unfit);
    EXPECT_NE(record.RecordError().find(c.reason), std::string::npos) << record.RecordError();
    if (opened) {
      record.FrameHandled(Counted(12000));
      EXPECT_TRUE(record.CloseRecord()) << record.RecordError();
    }
  }
  close(terminal);
  close(listener);
  EXPECT_EQ(FileText(output), "") << "nothing was written to the output";
}

// A row cut off by a crash or a full disk is ended before the next run's first row, which would
// else be glued to it.
TEST_F(RunRecordFile, ACutLastRowIsEndedBeforeTheRunsFirstRow) {
  const std::string path = File("cut.csv");
  const std::string cut = "2,0.2,0,te";
  WriteText(path, kHeaderLine + "\n1,0.1,12000,,2026-05-04T12:34:56.789Z,,x\n" + cut);
  RunRecord record(0, nullptr);
  ASSERT_TRUE(record.OpenRecord(path)) << record.RecordError();
  record.FrameHandled(Counted(12000));
  record.FrameHandled(Counted(12000));
  EXPECT_TRUE(record.CloseRecord()) << record.RecordError();
  const std::vector<std::string> lines = FileLines(path);
  ASSERT_EQ(lines.size(), 5u) << FileText(path);
  EXPECT_EQ(lines[2], cut) << "left as it was";
  EXPECT_TRUE(IsRow(lines[3])) << lines[3];
  EXPECT_TRUE(IsRow(lines[4])) << lines[4];
}

// One record, one writer: a second station given the same file is refused (and is told which
// station it is not); once the first ends, the file is free again. /dev/null is everyone's.
TEST_F(RunRecordFile, ASecondWriterIsRefusedWhileTheFirstHoldsTheFile) {
  const std::string path = File("lens1.csv");
  auto first = std::make_unique<RunRecord>(0, nullptr);
  ASSERT_TRUE(first->OpenRecord(path));
  first->FrameHandled(Counted(12000));
  {
    RunRecord second(0, nullptr);
    EXPECT_FALSE(second.OpenRecord(path));
    EXPECT_TRUE(second.RecordUnfit());
    EXPECT_NE(second.RecordError().find("another station writes it"), std::string::npos)
        << second.RecordError();
  }
  first->FrameHandled(Counted(12000));
  EXPECT_TRUE(first->CloseRecord());
  first.reset();
  RunRecord third(0, nullptr);
  EXPECT_TRUE(third.OpenRecord(path)) << "free once the first run ended: " << third.RecordError();
  EXPECT_EQ(FileLines(path).size(), 3u) << "the refused run wrote nothing";

  RunRecord null1(0, nullptr), null2(0, nullptr);
  EXPECT_TRUE(null1.OpenRecord("/dev/null"));
  EXPECT_TRUE(null2.OpenRecord("/dev/null")) << null2.RecordError();
}

// A record begun before rows named their run is continued in its own columns.
TEST_F(RunRecordFile, ARecordOfTheColumnsBeforeTheRunIsContinuedInThem) {
  const std::string path = File("older.csv");
  const std::string older = "frame,seconds,dark_pixels,pulse,time_utc,pulse_sent";
  WriteText(path, older + "\n1,0.100000,12000,,2026-05-04T12:34:56.789Z,\n");
  RunRecord record(0, nullptr);
  ASSERT_TRUE(record.OpenRecord(path)) << record.RecordError();
  record.FrameHandled(Counted(9000, Pulse::Tele));
  EXPECT_TRUE(record.CloseRecord());
  const std::vector<std::string> lines = FileLines(path);
  ASSERT_EQ(lines.size(), 3u) << FileText(path);
  EXPECT_EQ(lines[0], older);
  EXPECT_EQ(Fields(lines[2]).size(), 6u) << lines[2];
  EXPECT_TRUE(IsRow(lines[2] + ",2026-05-04T12:34:56.789Z")) << lines[2];
}

// A write that fails part way cuts back its own bytes only: a row another wrote meanwhile stays,
// and a file emptied under the station (copied and truncated by a rotation) gets no hole of NUL
// bytes up to the size the station once saw. Writing then goes on at the file's new end.
TEST_F(RunRecordFile, AFailedWriteCutsOnlyWhatItWrote) {
  const std::string other = "9,0.900000,7000,,2026-05-04T12:34:56.789Z,,another";
  const struct {
    const char* what;
    bool empty_it;  // else another writer adds a row
  } cases[] = {{"another writer's row", false}, {"a copy-and-truncate rotation", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = File(c.empty_it ? "rotated.csv" : "shared.csv");
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    RunRecord record(0, nullptr);
    ASSERT_TRUE(record.OpenRecord(path));
    for (int i = 0; i < 5; ++i) record.FrameHandled(Counted(12000));
    if (c.empty_it) {
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
    } else {
      std::ofstream(path, std::ios::app) << other << "\n";
    }
    const auto kept = fs::file_size(path);
    rlimit limited = saved;
    limited.rlim_cur = kept + 20;  // a part of the next write only
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    record.FrameHandled(Counted(9000, Pulse::Tele));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_EQ(fs::file_size(path), kept) << "the part written is cut back, and only it";
    record.FrameHandled(Counted(14000, Pulse::Wide));
    EXPECT_FALSE(record.CloseRecord());
    const std::string text = FileText(path);
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole of NUL bytes";
    const std::vector<std::string> lines = FileLines(path);
    ASSERT_GE(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], kHeaderLine);
    const std::size_t ours = c.empty_it ? 1 : 7;
    if (!c.empty_it) {
      EXPECT_EQ(lines.size(), 9u) << text;
      EXPECT_EQ(lines[6], other) << "another's row is never cut";
    }
    ASSERT_EQ(lines.size(), ours + 2) << text;
    EXPECT_TRUE(IsGapRow(lines[ours])) << lines[ours];
    EXPECT_TRUE(IsRow(lines[ours + 1])) << lines[ours + 1];
  }
}

// The logrotate stanza of docs/UNATTENDED.md, run by logrotate itself against a record being
// written: the copy holds the rows before, the emptied file the rows after under a header of its
// own, with no hole and no row cut; the runs file is left whole.
TEST_F(RunRecordFile, TheDocumentedLogrotateStanzaKeepsEveryRowWhole) {
  const std::string logrotate = "/usr/sbin/logrotate";
  ASSERT_EQ(access(logrotate.c_str(), X_OK), 0) << "logrotate is missing: run scripts/bootstrap";
  const std::string docs = FileText(std::string(AUTOZOOM_TEST_DATA) + "/../../docs/UNATTENDED.md");
  const std::string documented = "/var/lib/autozoom/lens1.csv";
  const auto begin = docs.find("```\n" + documented + " {\n");
  ASSERT_NE(begin, std::string::npos) << "no logrotate stanza in docs/UNATTENDED.md";
  const auto end = docs.find("```", begin + 3);
  std::string stanza = docs.substr(begin + 4, end - begin - 4);
  const std::string path = File("lens1.csv");
  stanza.replace(0, documented.size(), path);
  const std::string config = File("logrotate.conf");
  WriteText(config, stanza);

  RunRecord record(0, nullptr);
  ASSERT_TRUE(record.OpenRecord(path, "station,settings")) << record.RecordError();
  for (int i = 0; i < 3; ++i) record.FrameHandled(Counted(12000));
  const std::string runs_before = FileText(File("lens1.runs.csv"));
  const std::string command = logrotate + " -s '" + File("logrotate.state") + "' -f '" + config +
                              "' 2>'" + File("logrotate.err") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << FileText(File("logrotate.err"));
  EXPECT_EQ(fs::file_size(path), 0u) << "copied and emptied";
  for (int i = 0; i < 2; ++i) record.FrameHandled(Counted(9000, Pulse::Tele));
  EXPECT_TRUE(record.CloseRecord()) << record.RecordError();

  const std::vector<std::string> copied = FileLines(path + ".1");
  const std::vector<std::string> after = FileLines(path);
  ASSERT_EQ(copied.size(), 4u) << FileText(path + ".1");
  ASSERT_EQ(after.size(), 3u) << FileText(path);
  EXPECT_EQ(FileText(path).find('\0'), std::string::npos) << "a hole of NUL bytes";
  for (const auto* lines : {&copied, &after}) {
    EXPECT_EQ((*lines)[0], kHeaderLine);
    for (std::size_t i = 1; i < lines->size(); ++i) EXPECT_TRUE(IsRow((*lines)[i])) << (*lines)[i];
  }
  EXPECT_EQ(after[1].rfind("4,", 0), 0u) << "the run goes on: " << after[1];
  EXPECT_EQ(Fields(after[1])[6], Fields(copied[1])[6]) << "one run";
  EXPECT_EQ(FileText(File("lens1.runs.csv")), runs_before) << "the runs file is left whole";
  EXPECT_NE(runs_before.find("\n" + Fields(copied[1])[6] + ",station,settings\n"),
            std::string::npos)
      << runs_before;
}

}  // namespace
