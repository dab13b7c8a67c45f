#pragma once
// Running the autozoom program in tests: its path, the lens line's far end, pictures.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "support/pty_far_end.h"
#include "support/test_deadline.h"
#include "support/test_folder.h"
#include "support/test_image.h"
#include "support/test_times.h"

namespace program_test {

inline const std::string kProgram = AUTOZOOM_BINARY;

// The lens controller's bytes, written out here on purpose: the tests pin what goes on the wire
// apart from the program's own constants.
inline const std::string kTele = ":WFCBB99";
inline const std::string kStop = ":WFCBBFE";
// What a zoom-tele pulse puts on the line: the command, then zoom stop.
inline const std::string kTelePulse = kTele + kStop;

// The bytes are whole tele pulses and nothing else: every zoom command has its zoom stop.
inline ::testing::AssertionResult WholeTelePulses(const std::string& sent) {
  if (sent.empty() || sent.size() % kTelePulse.size() != 0)
    return ::testing::AssertionFailure() << sent.size() << " bytes: " << sent;
  for (std::size_t at = 0; at < sent.size(); at += kTelePulse.size())
    if (sent.compare(at, kTelePulse.size(), kTelePulse) != 0)
      return ::testing::AssertionFailure() << "at byte " << at << ": " << sent.substr(at, 32);
  return ::testing::AssertionSuccess();
}

// The station has opened the far end's line and set the lens controller's 4800 baud. Program
// start-up is slow under the sanitizers: the guard is long.
inline bool WaitUntilOpened(const PtyFarEnd& line,
                            std::chrono::milliseconds guard = std::chrono::seconds(30)) {
  return line.WaitForTermios([](const termios& t) { return cfgetospeed(&t) == B4800; },
                             test_deadline::Share(guard));
}

// A file in the test's own folder, removed when the test passes.
inline std::string Scratch(const std::string& name) {
  return test_folder::File(name);
}

// The lens controller's end of a serial line for the station: the station is given a name in the
// test's own folder (or one the test links to it there), and every wait on the line stays inside
// the test's time.
class LensLine : public PtyFarEnd {
 public:
  LensLine() : PtyFarEnd(test_folder::FreshName("line")) {
    LimitWaitsTo(Clock::now() + test_deadline::Left());
  }
};

// A 320 x 240 bright picture with `dark` black pixels.
inline std::string WriteImage(const std::string& name, int dark) {
  const std::string path = Scratch(name);
  test_image::Write(test_image::DarkPixels(320, 240, dark, {230, 230, 230}), path);
  return path;
}

inline std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A run record's counted frame rows (the header, and frames without a count, left out): the frame
// number and its dark-pixel count.
struct RecordedRow {
  long long frame = 0;
  long long dark_pixels = 0;
};

inline std::vector<RecordedRow> RecordedRows(const std::string& record) {
  std::vector<RecordedRow> rows;
  const std::vector<std::string> lines = Lines(record);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string frame, seconds, dark;
    std::getline(fields, frame, ',');
    std::getline(fields, seconds, ',');
    std::getline(fields, dark, ',');
    if (dark.empty()) continue;
    rows.push_back({std::stoll(frame), std::stoll(dark)});
  }
  return rows;
}

// The dark-pixel counts of a run record, one per frame row.
inline std::vector<long long> RecordedCounts(const std::string& record) {
  std::vector<long long> counts;
  for (const RecordedRow& row : RecordedRows(record)) counts.push_back(row.dark_pixels);
  return counts;
}

// The number after `name ` in the summary line; -1 when it is not there.
inline long long SummaryFigure(const std::string& summary, const std::string& name) {
  const auto at = summary.find(name + " ");
  if (at == std::string::npos) return -1;
  return std::atoll(summary.c_str() + at + name.size() + 1);
}

inline int Occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace program_test
