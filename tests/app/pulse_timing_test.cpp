// Pulses are timed on a thread of their own, at real-time priority where the system grants it:
// the station says once which it got, the pulses on the line stay whole either way, and how long
// each was written reaches the metrics.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "program_fixture.h"
#include "support/http_get.h"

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
    LensLine line;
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

// The value of a sample in the metrics' text, or nothing when it is not there.
std::optional<double> Sample(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

// Each pulse written whole is one observation of how much longer than --pulse-ms it was written,
// and none is shorter than asked (the sum of the overruns is not negative).
TEST(PulseTiming, EachPulseWrittenWholeReachesTheMetrics) {
  const std::string image = WriteImage("timing_metrics.png", 0);
  const int port = http_test::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  LensLine line;
  std::string scraped;
  const ProgramRun run =
      RunProgram(kProgram,
                 {"--source", image, "--serial", line.Path(), "--auto", "--pulse-ms", "5",
                  "--metrics", std::to_string(port)},
                 90, [&](pid_t pid) {
                   if (WaitUntilOpened(line)) {
                     const auto deadline = std::chrono::steady_clock::now() + 60s;
                     while (std::chrono::steady_clock::now() < deadline) {
                       line.Read(100ms);  // the far end keeps reading: the line never fills
                       scraped = http_test::Get(port, "/metrics").body;
                       if (Sample(scraped, "autozoom_pulse_overrun_seconds_count").value_or(0) >= 3)
                         break;
                     }
                   }
                   kill(pid, SIGTERM);
                 });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto count = Sample(scraped, "autozoom_pulse_overrun_seconds_count");
  const auto sum = Sample(scraped, "autozoom_pulse_overrun_seconds_sum");
  const auto all = Sample(scraped, "autozoom_pulse_overrun_seconds_bucket{le=\"+Inf\"}");
  const auto tele = Sample(scraped, "autozoom_pulses_total{direction=\"tele\"}");
  ASSERT_TRUE(count && sum && all && tele) << scraped;
  EXPECT_GE(*count, 3) << run.err;
  EXPECT_EQ(*all, *count);
  // A scrape may fall between a pulse's count and its length: one apart at most.
  EXPECT_LE(std::abs(*tele - *count), 1) << scraped;
  EXPECT_GE(*sum, 0.0) << "a pulse written shorter than asked";
}

}  // namespace
