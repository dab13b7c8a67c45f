// Every way out of the program stops the lens: termination signals end the run in order, fatal
// signals send zoom stop before the default course, a closed standard output kills nothing. Each
// signal comes in the middle of a 500 ms pulse, on a pseudo-terminal.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <string_view>

#include "program_fixture.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;

constexpr auto kFirstPulseGuard = 60s;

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
  PtyFarEnd line;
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

TEST(Signals, TerminationSignalsFinishThePulseCloseThePortAndExitZero) {
  for (const int signal : {SIGHUP, SIGQUIT, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    Line line;
    const ProgramRun run = RunAndSignalMidPulse(signal, &line);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(line.hung_up) << "the port was left open";
    // The pulse under way ends with its stop, and no new pulse starts after the signal.
    EXPECT_EQ(line.after_signal, kStop);
    EXPECT_TRUE(WholeTelePulses(line.before_signal + line.after_signal));
    EXPECT_NE(run.out.find("frames handled "), std::string::npos) << "no summary: " << run.out;
  }
}

TEST(Signals, FatalSignalsSendZoomStopThenTakeTheirCourse) {
  // A dying station must not leave core files behind in the test's directory.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal));
    Line line;
    const ProgramRun run = RunAndSignalMidPulse(signal, &line);
    // The default course, also under the sanitizers: their reports would let the next pulse
    // start before the end.
    EXPECT_EQ(run.signal, signal) << "exit " << run.exit_code << "\n" << run.err;
    EXPECT_TRUE(line.hung_up);
    EXPECT_EQ(line.after_signal, kStop) << "the zoom command in force was not stopped";
    EXPECT_TRUE(WholeTelePulses(line.before_signal + line.after_signal));
  }
}

TEST(Signals, FatalSignalWithNoCommandInForceSendsNothing) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const std::string image = WriteImage("bright.png", 0);
  PtyFarEnd line;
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

// Standard output closed before the summary is written: the write fails, nothing is killed.
TEST(Signals, ClosedStandardOutputKillsNothing) {
  const std::string image = WriteImage("bright.png", 0);
  const ProgramRun run =
      RunProgram("/bin/bash",
                 {"-c", R"("$0" "$@" | true; echo "status ${PIPESTATUS[0]}" >&2)", kProgram,
                  "--source", image, "--serial", Scratch("no_port"), "--frames", "5", "--unpaced"});
  EXPECT_NE(run.err.find("status 0"), std::string::npos) << run.err;
}

}  // namespace
