// Pulses are timed on a thread of their own, at real-time priority where the system grants it:
// the station says once which it got, and the pulses on the line stay whole either way.
#include <signal.h>
#include <unistd.h>

#include "program_fixture.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;

struct Grant {
  const char* rtprio;  // the RLIMIT_RTPRIO the station starts with
  const char* said;
};

TEST(PulseTiming, ThePriorityGrantedIsSaidOnceAndPulsesStayWhole) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv (util-linux) here";
  const std::string image = WriteImage("timing.png", 0);
  for (const Grant grant :
       {Grant{"0",
              "pulses are timed at ordinary priority (no real-time priority granted: "
              "RLIMIT_RTPRIO 0); a busy machine may lengthen them.\n"},
        Grant{"3", "pulses are timed at real-time priority (SCHED_FIFO 3).\n"}}) {
    SCOPED_TRACE(grant.rtprio);
    const std::string limit = "ulimit -r " + std::string(grant.rtprio);
    if (RunProgram("/bin/bash", {"-c", limit}).exit_code != 0) {
      std::printf("RLIMIT_RTPRIO %s cannot be set here; case left out\n", grant.rtprio);
      continue;
    }
    // Without the capability that ignores the limit, as an ordinary user runs it.
    const std::string start =
        limit + "; exec setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice \"$0\" \"$@\"";
    PtyFarEnd line;
    std::string sent;
    const ProgramRun run = RunProgram(
        "/bin/bash", {"-c", start, kProgram, "--source", image, "--serial", line.Path(), "--auto"},
        90, [&](pid_t pid) {
          if (!WaitUntilOpened(line)) return;
          const PtyFarEnd::Received got = line.ReadUntil(
              [](const std::string& bytes) { return Occurrences(bytes, kTelePulse) >= 3; }, 60s);
          kill(pid, SIGTERM);
          sent = got.bytes + line.Drain(300ms);
        });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Occurrences(run.err, "pulses are timed at "), 1) << run.err;
    EXPECT_EQ(Occurrences(run.err, grant.said), 1) << run.err;
    EXPECT_TRUE(WholeTelePulses(sent));
  }
}

}  // namespace
