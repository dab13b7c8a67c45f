// The autozoom program end to end: start failures, a missing lens, the record file, the end of a
// source, and the simulated loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <fstream>
#include <sstream>

#include "run_program.h"

namespace {

const std::string kProgram = AUTOZOOM_BINARY;

// A pseudo-terminal whose slave end plays the lens controller's port; nobody reads the commands
// but the buffer holds far more than these runs send.
class Line {
 public:
  Line() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
  }
  ~Line() {
    if (master_ >= 0) close(master_);
  }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

// A file of this test process's own: tests of this program run side by side as processes.
std::string Scratch(const std::string& name) {
  return ::testing::TempDir() + "program_" + std::to_string(getpid()) + "_" + name;
}

// A 320 x 240 bright picture with `dark` black pixels.
std::string WriteImage(const std::string& name, int dark) {
  QImage image(320, 240, QImage::Format_RGB888);
  image.fill(qRgb(230, 230, 230));
  // Dark pixels fill an inner region row by row, clear of the edges that the station's framing
  // shifts; a whole dark picture stays whole.
  if (dark >= 320 * 240) image.fill(qRgb(0, 0, 0));
  for (int i = 0; dark < 320 * 240 && i < dark; ++i)
    image.setPixel(20 + i % 280, 20 + i / 280, qRgb(0, 0, 0));
  const std::string path = Scratch(name);
  EXPECT_TRUE(image.save(QString::fromStdString(path)));
  return path;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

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
  Line line;
  const std::string record = Scratch("record.csv");
  const ProgramRun run = RunProgram(
      kProgram, {"--source", Scratch("program_seq_%d.png"), "--serial", line.Path(), "--auto",
                 "--frames", "3", "--record", record, "--pulse-ms", "1", "--unpaced"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = Lines(record);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "frame,seconds,dark_pixels,pulse");
  const char* pulses[] = {"tele", "", "wide"};
  for (int i = 0; i < 3; ++i) {
    std::istringstream fields(lines[i + 1]);
    std::string frame, seconds, dark, pulse;
    std::getline(fields, frame, ',');
    std::getline(fields, seconds, ',');
    std::getline(fields, dark, ',');
    std::getline(fields, pulse, ',');
    EXPECT_EQ(frame, std::to_string(i + 1));
    EXPECT_EQ(dark, std::to_string(counts[i]));
    EXPECT_EQ(pulse, pulses[i]);
  }
}

TEST(Program, SourceEndingBeforeTheFrameCountExitsThree) {
  for (int i = 0; i < 2; ++i) WriteImage("program_short_" + std::to_string(i) + ".png", 100);
  Line line;
  const ProgramRun run = RunProgram(kProgram, {"--source", Scratch("program_short_%d.png"),
                                               "--serial", line.Path(), "--frames", "50"});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_NE(run.err.find("source ended"), std::string::npos) << run.err;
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
  auto count_at = [&](std::size_t i) {
    std::istringstream fields(lines[i]);
    std::string frame, seconds, dark;
    std::getline(fields, frame, ',');
    std::getline(fields, seconds, ',');
    std::getline(fields, dark, ',');
    return std::stoi(dark);
  };
  EXPECT_LE(count_at(1), 11000);
  int in_band = 0, counted = 0;
  for (std::size_t i = lines.size() / 2; i < lines.size(); ++i, ++counted) {
    const int count = count_at(i);
    if (count > 11000 && count < 13000) ++in_band;
  }
  EXPECT_GE(in_band * 4, counted * 3) << run.out;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);  // for writing the test pictures
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
