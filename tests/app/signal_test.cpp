// Every way out of the program stops the lens: termination signals end the run in order, fatal
// signals send zoom stop before the default course, a closed standard output or a file-size limit
// kills nothing. Each signal comes in the middle of a 500 ms pulse, on a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "program_fixture.h"
#include "sim/lens_controller.h"
#include "support/line_exclusive.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;

constexpr auto kFirstPulseGuard = 60s;
using Clock = std::chrono::steady_clock;

// The line as the signal found it, and what came after.
struct Line {
  std::string before_signal;
  std::string after_signal;
  bool hung_up = false;
};

// Runs the station in automatic mode with 500 ms pulses; sends `signal` once a zoom command has
// arrived (its stop is then 500 ms away), and collects the line until the station's end closes.
ProgramRun RunAndSignalMidPulse(int signal, Line* line_seen) {
  const std::string image = WriteImage("bright.png", 0);
  LensLine line;
  return RunProgram(kProgram,
                    {"--source", image, "--serial", line.Path(), "--auto", "--pulse-ms", "500"}, 90,
                    [&](pid_t pid) {
                      ASSERT_TRUE(WaitUntilOpened(line));
                      line.ReleaseSlave();  // the station's end closing then reads as a hang-up
                      // Long: the first frames are slow under the sanitizers.
                      const PtyFarEnd::Received until_command = line.ReadUntil(
                          [](const std::string& got) {
                            return got.size() >= kTele.size() && got.ends_with(kTele);
                          },
                          kFirstPulseGuard);
                      line_seen->before_signal = until_command.bytes;
                      if (!until_command.done) {
                        kill(pid, SIGKILL);
                        FAIL() << "no zoom command came: " << until_command.bytes;
                      }
                      kill(pid, signal);
                      const PtyFarEnd::Received rest =
                          line.ReadUntil([](const std::string&) { return false; }, 30s);
                      line_seen->after_signal = rest.bytes;
                      line_seen->hung_up = rest.hung_up;
                    });
}

std::string SignalName(const ::testing::TestParamInfo<int>& info) {
  if (const char* name = sigabbrev_np(info.param)) return name;
  return info.param == SIGRTMAX ? "RTMAX" : "RTMIN_" + std::to_string(info.param - SIGRTMIN);
}

// Asked to stop, in any of the ways whose default would end the process quietly.
class TerminationSignal : public ::testing::TestWithParam<int> {};

TEST_P(TerminationSignal, FinishesThePulseClosesThePortAndExitsZero) {
  Line line;
  const ProgramRun run = RunAndSignalMidPulse(GetParam(), &line);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(line.hung_up) << "the port was left open";
  // The pulse under way ends with its stop, and no new pulse starts after the signal.
  EXPECT_EQ(line.after_signal, kStop);
  EXPECT_TRUE(WholeTelePulses(line.before_signal + line.after_signal));
  EXPECT_NE(run.out.find("frames handled "), std::string::npos) << "no summary: " << run.out;
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignal,
                         ::testing::Values(SIGHUP, SIGQUIT, SIGTERM, SIGINT, SIGUSR1, SIGUSR2,
                                           SIGALRM, SIGPWR, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
                                           SIGRTMIN, SIGRTMIN + 1, SIGRTMAX),
                         SignalName);

// Faults, and the signals that leave no orderly way: the stop goes out from the handler.
class FatalSignal : public ::testing::TestWithParam<int> {};

TEST_P(FatalSignal, SendsZoomStopThenTakesItsCourse) {
  // A dying station must not leave core files behind in the test's directory.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const int signal = GetParam();
  Line line;
  const ProgramRun run = RunAndSignalMidPulse(signal, &line);
  // The default course, also under the sanitizers: their reports would let the next pulse
  // start before the end.
  EXPECT_EQ(run.signal, signal) << "exit " << run.exit_code << "\n" << run.err;
  EXPECT_TRUE(line.hung_up);
  EXPECT_EQ(line.after_signal, kStop) << "the zoom command in force was not stopped";
  EXPECT_TRUE(WholeTelePulses(line.before_signal + line.after_signal));
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignal,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS,
                                           SIGTRAP, SIGSTKFLT),
                         SignalName);

TEST(Signals, FatalSignalWithNoCommandInForceSendsNothing) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const std::string image = WriteImage("bright.png", 0);
  LensLine line;
  std::string sent;
  const ProgramRun run =
      RunProgram(kProgram, {"--source", image, "--serial", line.Path()}, 90, [&](pid_t pid) {
        ASSERT_TRUE(WaitUntilOpened(line));
        line.ReleaseSlave();
        kill(pid, SIGSEGV);
        sent = line.ReadUntil([](const std::string&) { return false; }, 30s).bytes;
      });
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(sent, "");
}

// A fatal end (the watchdog's SIGABRT) while the far end keeps the line open: the exclusive flag,
// which lives on the tty, is cleared, or the restarted station could not open the line again.
TEST(Signals, FatalEndLeavesTheLineOpenableAgain) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const std::string image = WriteImage("bright.png", 0);
  LensLine line;  // keeps a slave descriptor of its own, as lenssim does
  int exclusive_while_open = -1;
  const ProgramRun run = RunProgram(
      kProgram, {"--source", image, "--serial", line.Path(), "--auto", "--pulse-ms", "500"}, 90,
      [&](pid_t pid) {
        // A zoom command: the line is in the station's hands, its last words included.
        const PtyFarEnd::Received command = line.ReadUntil(
            [](const std::string& got) { return got.ends_with(kTele); }, kFirstPulseGuard);
        if (!command.done) {
          kill(pid, SIGKILL);
          FAIL() << "no zoom command came: " << command.bytes;
        }
        ioctl(line.Slave(), TIOCGEXCL, &exclusive_while_open);
        kill(pid, SIGABRT);
      });
  EXPECT_EQ(run.signal, SIGABRT) << "exit " << run.exit_code << "\n" << run.err;
  EXPECT_EQ(exclusive_while_open, 1) << "the station holds the line exclusively while it runs";
  int exclusive = -1;
  ASSERT_EQ(ioctl(line.Slave(), TIOCGEXCL, &exclusive), 0) << strerror(errno);
  EXPECT_EQ(exclusive, 0) << "the line stays locked after the station's end";
}

// The process's state letter in /proc (R, S, T for stopped...); 0 when it cannot be read.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = stat.rfind(") ");
  return at == std::string::npos || at + 2 >= stat.size() ? 0 : stat[at + 2];
}

bool EndsWithTele(const std::string& got) {
  return got.ends_with(kTele);
}

// An 8 s pulse, long enough that its own end is far from any signal's answer.
constexpr auto kLongPulse = 8s;
const std::string kLongPulseMs = "8000";

// `systemctl stop` in the middle of a long pulse: the stop goes out at once, not at the pulse's
// own end, and the station ends in order.
TEST(Signals, StopMidLongPulseWritesTheZoomStopAtOnce) {
  const std::string image = WriteImage("bright.png", 0);
  LensLine line;
  std::string before, after;
  Clock::duration answer{};
  const ProgramRun run = RunProgram(
      kProgram, {"--source", image, "--serial", line.Path(), "--auto", "--pulse-ms", kLongPulseMs},
      90, [&](pid_t pid) {
        ASSERT_TRUE(WaitUntilOpened(line));
        line.ReleaseSlave();
        const PtyFarEnd::Received command = line.ReadUntil(EndsWithTele, kFirstPulseGuard);
        before = command.bytes;
        if (!command.done) {
          kill(pid, SIGKILL);
          FAIL() << "no zoom command came: " << command.bytes;
        }
        const auto signalled = Clock::now();
        kill(pid, SIGTERM);
        const PtyFarEnd::Received stop =
            line.ReadUntil([](const std::string& got) { return got.ends_with(kStop); }, 30s);
        answer = Clock::now() - signalled;
        after = stop.bytes + line.ReadUntil([](const std::string&) { return false; }, 30s).bytes;
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(after, kStop) << "the pulse under way ends with its stop, and no new one starts";
  EXPECT_TRUE(WholeTelePulses(before + after));
  // Generous for a busy machine, far below the pulse's own end.
  EXPECT_LT(answer, kLongPulse / 2) << "the stop came at the pulse's own end";
}

// Job control's stop signals in the middle of a long pulse: the zoom stop goes out before the
// station stops, nothing is written while it is stopped, and after SIGCONT it pulses on.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsThePulseWithItsStopBeforeTheStationStops) {
  const std::string image = WriteImage("bright.png", 0);
  LensLine line;
  std::string sent, while_stopped;
  bool stop_came = false;
  char state_after_stop = 0;
  const ProgramRun run = RunProgram(
      kProgram, {"--source", image, "--serial", line.Path(), "--auto", "--pulse-ms", kLongPulseMs},
      120, [&](pid_t pid) {
        ASSERT_TRUE(WaitUntilOpened(line));
        line.ReleaseSlave();
        const PtyFarEnd::Received command = line.ReadUntil(EndsWithTele, kFirstPulseGuard);
        sent = command.bytes;
        if (!command.done) {
          kill(pid, SIGKILL);
          FAIL() << "no zoom command came: " << command.bytes;
        }
        kill(pid, GetParam());
        // Before the pulse's own end.
        const PtyFarEnd::Received stop = line.ReadUntil(
            [](const std::string& got) { return got.ends_with(kStop); }, kLongPulse / 2);
        sent += stop.bytes;
        stop_came = stop.done;
        const auto guard = Clock::now() + test_deadline::Share(10s);
        while (ProcessState(pid) != 'T' && Clock::now() < guard) std::this_thread::sleep_for(10ms);
        state_after_stop = ProcessState(pid);
        while_stopped = line.Read(300ms);
        kill(pid, SIGCONT);
        const PtyFarEnd::Received next = line.ReadUntil(EndsWithTele, kFirstPulseGuard);
        sent += while_stopped + next.bytes;
        kill(pid, SIGTERM);
        sent += line.ReadUntil([](const std::string&) { return false; }, 30s).bytes;
        if (state_after_stop != 'T') kill(pid, SIGCONT);
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(stop_came) << "no zoom stop before the pulse's own end";
  EXPECT_EQ(state_after_stop, 'T') << "the station did not stop";
  EXPECT_EQ(while_stopped, "") << "written while stopped";
  EXPECT_TRUE(WholeTelePulses(sent)) << "a zoom command left in force";
  EXPECT_GE(Occurrences(sent, kTelePulse), 2) << "no pulse after SIGCONT: " << sent;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTSTP, SIGTTIN, SIGTTOU),
                         SignalName);

// A station killed (SIGKILL) with a zoom command in force cannot clear the exclusive-open flag
// of its line; lenssim's controller does once the line is closed, so the station started again
// gets the line, and its pulses stop the zoom.
TEST(Signals, AStationStartedAgainAfterAKillGetsTheSimulatedLensLine) {
  sim::LensOptions options;
  options.log_path = Scratch("lens.log");
  sim::LensController lens(options);
  const std::string device = Scratch("lens_line");
  ASSERT_EQ(symlink(lens.DevicePath().c_str(), device.c_str()), 0);
  const std::string image = WriteImage("bright.png", 0);
  const ProgramRun killed = RunProgram(
      kProgram, {"--source", image, "--serial", device, "--auto", "--pulse-ms", kLongPulseMs}, 90,
      [&](pid_t pid) {
        const auto guard = Clock::now() + test_deadline::Share(kFirstPulseGuard);
        while (lens.Counts().tele == 0 && Clock::now() < guard) std::this_thread::sleep_for(10ms);
        kill(pid, SIGKILL);
        ASSERT_EQ(lens.Counts().tele, 1u) << "no zoom command came";
      });
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(lens.Counts().stop, 0u) << "the station was to die with the zoom in force";
  const auto exclusive = [&] { return line_exclusive::Of(device); };
  const auto guard = Clock::now() + test_deadline::Share(10s);
  while (exclusive() != 0 && Clock::now() < guard) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exclusive(), 0) << "the dead station's flag keeps the line";
  const ProgramRun again = RunProgram(kProgram, {"--source", image, "--serial", device, "--auto",
                                                 "--pulse-ms", "1", "--frames", "3", "--unpaced"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Occurrences(again.err, "serial port"), 0) << again.err;
  EXPECT_GE(lens.Counts().stop, 1u) << "the zoom in force was not stopped";
  unlink(device.c_str());
}

// Standard output closed before the summary is written: the write fails, nothing is killed.
TEST(Signals, ClosedStandardOutputKillsNothing) {
  const std::string image = WriteImage("bright.png", 0);
  const ProgramRun run =
      RunProgram("/bin/bash",
                 {"-c", R"("$0" "$@" | true; echo "status ${PIPESTATUS[0]}" >&2)", kProgram,
                  "--source", image, "--serial", Scratch("no_port"), "--frames", "5", "--unpaced"});
  EXPECT_NE(run.err.find("status 0"), std::string::npos) << run.err;
}

// A record that meets the file-size limit: the write fails (no SIGXFSZ death) and is told like a
// full disk, in one warning when it happens; the run goes on to its end, which says the record
// is incomplete and exits 1, the summary still given and the last row whole.
TEST(Signals, FileSizeLimitIsOneLineAndExitOneWithWholeRows) {
  const std::string record = Scratch("limited.csv");
  unlink(record.c_str());
  // 4 kB: the simulated loop's rows pass it within the first 200 frames.
  const ProgramRun run =
      RunProgram("/bin/bash",
                 {"-c", R"(ulimit -f 4; exec "$0" "$@")", kProgram, "--source", "sim", "--auto",
                  "--frames", "250", "--unpaced", "--record", record},
                 110);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(Occurrences(run.err, "autozoom: writing " + record + " failed: File too large\n"), 1)
      << run.err;
  EXPECT_EQ(Occurrences(run.err, record), 1) << run.err;
  EXPECT_EQ(Occurrences(run.err, "autozoom: the record is incomplete: "), 1) << run.err;
  EXPECT_NE(run.out.find("frames handled 250"), std::string::npos) << "no summary: " << run.out;
  std::ifstream in(record, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(written.empty());
  EXPECT_LE(written.size(), 4096u);
  EXPECT_TRUE(written.ends_with("\n"))
      << "the last row is cut: " << written.substr(written.size() - 30);
  const std::vector<std::string> rows = Lines(record);
  for (std::size_t i = 1; i < rows.size(); ++i)
    ASSERT_EQ(Occurrences(rows[i], ","), 6) << "row " << i << ": " << rows[i];
  unlink(record.c_str());
}

}  // namespace
