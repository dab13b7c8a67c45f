// The simulated lens controller, driven the way the station drives it: through the serial
// component.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "serial/comthread.h"
#include "sim/lens_controller.h"
#include "support/line_exclusive.h"
#include "support/serve_until.h"
#include "support/test_folder.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct LogLine {
  double seconds = 0;
  std::string bytes;  // as logged, escaped
  std::string action;
  double zoom = 0;
};

std::vector<LogLine> ParseLog(const std::string& text) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    LogLine entry;
    const auto open = line.find('"'), close = line.rfind('"');
    entry.seconds = std::stod(line.substr(0, open));
    entry.bytes = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string zoom;
    rest >> entry.action >> zoom;
    entry.zoom = std::stod(zoom.substr(zoom.find('=') + 1));
    lines.push_back(entry);
  }
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class Lens : public ::testing::Test {
 protected:
  void SetUp() override { log_path = test_folder::File("lens.log"); }
  void TearDown() override {
    com.reset();
    lens.reset();
  }
  // The controller, and the component opened on it with the station's settings.
  void Start(sim::LensOptions options) {
    options.log_path = log_path;
    lens = std::make_unique<sim::LensController>(options);
    com = std::make_unique<TComThread>(nullptr);
    com->SetDevice(lens->DevicePath());
    com->SetBaud(4800);
    com->SetParity(even);
  }
  void Open() {
    com->ComInit();
    ASSERT_TRUE(com->Connected()) << com->Status();
  }
  // The log is complete once the controller has stopped.
  std::vector<LogLine> StopAndReadLog() {
    com.reset();
    lens.reset();
    return ParseLog(ReadFile(log_path));
  }

  std::string log_path;
  std::unique_ptr<sim::LensController> lens;
  std::unique_ptr<TComThread> com;
};

TEST_F(Lens, PulseMovesTheZoomBySpeedTimesItsLengthAndIsLoggedByteExact) {
  sim::LensOptions options;
  options.speed = 2.0;
  options.start_zoom = 3.0;
  Start(options);
  Open();
  com->ComSend(":WFCBB99");
  std::this_thread::sleep_for(60ms);
  com->ComSend(":WFCBBFE");
  ASSERT_TRUE(ServeUntil([&] { return lens->Counts().stop == 1; }));
  const double zoom = lens->ZoomPosition();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lens->ZoomPosition(), zoom) << "stopped means stopped";

  const std::vector<LogLine> log = StopAndReadLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].bytes, ":WFCBB99");
  EXPECT_EQ(log[0].action, "tele");
  EXPECT_EQ(log[1].bytes, ":WFCBBFE");
  EXPECT_EQ(log[1].action, "stop");
  const double pulse_s = log[1].seconds - log[0].seconds;
  EXPECT_GT(pulse_s, 0.0);
  EXPECT_NEAR(zoom - 3.0, 2.0 * pulse_s, 1e-5);
  EXPECT_NEAR(log[1].zoom, zoom, 1e-6);
}

TEST_F(Lens, StopsAtTheLimitsAndIgnoresAnythingElse) {
  sim::LensOptions options;
  options.speed = 1000.0;  // reaches a limit almost at once
  Start(options);
  Open();
  com->ComSend(":WFCBB99");
  ASSERT_TRUE(ServeUntil([&] { return lens->ZoomPosition() == 10.0; }));
  com->ComSend(":WFCBB9B");
  ASSERT_TRUE(ServeUntil([&] { return lens->ZoomPosition() == 1.0; }));
  com->ComSend(":WFCBBFE");
  ASSERT_TRUE(ServeUntil([&] { return lens->Counts().stop == 1; }));

  struct {
    std::string sent;
    std::string logged;
  } const noise[] = {
      {":WFCBB00", ":WFCBB00"},                        // a command that does not exist
      {"hello", "hello"},                              // no command at all
      {std::string("\x01\"\0", 3), "\\x01\\\"\\x00"},  // logged readable, on one line
      {":WFC:WFCBB99", ":WFC"},  // cut short by the next command, which counts
  };
  // One at a time: noise that runs together is one piece of noise.
  for (std::uint64_t i = 0; i < std::size(noise); ++i) {
    com->ComSend(noise[i].sent);
    ASSERT_TRUE(ServeUntil([&] { return lens->Counts().ignored == i + 1; }));
  }
  ASSERT_TRUE(ServeUntil([&] { return lens->Counts().tele == 2; }));
  const sim::LensCounts counts = lens->Counts();
  EXPECT_EQ(counts.ignored, 4u);
  EXPECT_EQ(counts.wide, 1u);

  const std::vector<LogLine> log = StopAndReadLog();
  ASSERT_EQ(log.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[3 + i].bytes, noise[i].logged);
    EXPECT_EQ(log[3 + i].action, "ignored");
    EXPECT_EQ(log[3 + i].zoom, 1.0) << "noise does not move the lens";
  }
}

TEST_F(Lens, RepliesReachTheReaderAndTheLineSurvivesReopening) {
  sim::LensOptions options;
  options.reply = "OK";
  Start(options);
  std::string received;
  com->OnPacketReceived = [&](TObject*, std::string& buffer) { received += buffer; };
  Open();
  com->ComClose();  // the station closing its port must not hang the line up
  Open();
  com->ComSend(":WFCBBFE");
  ASSERT_TRUE(ServeUntil([&] { return received == "OK"; })) << received;
  EXPECT_EQ(lens->Counts().stop, 1u);
}

// A station killed (SIGKILL) cannot clear the exclusive-open flag it set on the line, and the
// flag lives on the tty that the controller's own descriptor keeps: the controller frees it once
// the station's side is closed, never while a station holds the line.
TEST_F(Lens, ALineLeftExclusiveByAStationThatDiedIsFreedForTheNext) {
  Start({});
  const std::string device = lens->DevicePath();
  const auto exclusive = [&] { return line_exclusive::Of(device); };
  // The station's side as the serial port opens it: the lock first, then the flag.
  const int station = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(station, 0) << strerror(errno);
  ASSERT_EQ(flock(station, LOCK_EX | LOCK_NB), 0) << strerror(errno);
  ASSERT_EQ(ioctl(station, TIOCEXCL), 0) << strerror(errno);
  for (int look = 0; look < 5; ++look) {
    EXPECT_EQ(exclusive(), 1) << "freed while a station holds the line";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(station);  // as a killed process's descriptors close: no TIOCNXCL
  EXPECT_TRUE(ServeUntil([&] { return exclusive() == 0; })) << "the line stays exclusive";
  Open();
  com->ComSend(":WFCBBFE");
  ASSERT_TRUE(ServeUntil([&] { return lens->Counts().stop == 1; }));
}

TEST(LensOptions, OutOfOrderOptionsAreRefused) {
  sim::LensOptions options;
  options.min_zoom = 5.0;
  options.max_zoom = 2.0;
  EXPECT_THROW(sim::LensController{options}, std::exception);
}

// The command-line tool: prints the device (given to a group when asked), serves it, logs, and
// ends cleanly on SIGTERM.
TEST(LensSim, ServesUntilSigtermAndExitsZero) {
  const std::string log_path = test_folder::File("lenssim.log");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = LENSSIM_PATH;
  // The test's own group: one it may give a file to without being root.
  const group* own_group = getgrgid(getgid());
  ASSERT_NE(own_group, nullptr);
  const std::string group_name = own_group->gr_name;
  std::vector<std::string> args = {program, "--log",   log_path,  "--speed",
                                   "4",     "--group", group_name};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  std::FILE* stdout_of_sim = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, stdout_of_sim), nullptr);
  std::string device(line);
  device.erase(device.find_last_not_of('\n') + 1);
  EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
  struct stat st {};
  ASSERT_EQ(stat(device.c_str(), &st), 0) << device;
  EXPECT_EQ(st.st_gid, getgid());
  EXPECT_EQ(st.st_mode & 0777, 0660u) << std::oct << st.st_mode;

  {
    TComThread com(nullptr);
    com.SetDevice(device);
    com.ComInit();
    ASSERT_TRUE(com.Connected()) << com.Status();
    com.ComSend(":WFCBB99");
    com.ComSend(":WFCBBFE");
  }
  // The log file shows both once they have arrived.
  ASSERT_TRUE(ServeUntil([&] { return ParseLog(ReadFile(log_path)).size() == 2; }));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(stdout_of_sim);

  const std::vector<LogLine> log = ParseLog(ReadFile(log_path));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].bytes, ":WFCBB99");
  EXPECT_EQ(log[1].bytes, ":WFCBBFE");
  std::remove(log_path.c_str());
}

}  // namespace
