// Outages leave nothing behind: after the lens line was pulled and the source lost again and
// again (each loss brings failed reopens, once a second), the station holds as many descriptors
// and as much memory as after the first outage.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "program_fixture.h"
#include "stream_sender.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kOutages = 4;
// A source outage this long brings a failed reopen or two.
constexpr auto kOutage = 1500ms;
// Long: the station starts slowly under the sanitizers.
constexpr auto kGuard = 60s;

struct Usage {
  int descriptors = -1;
  long long rss_kb = -1;
};

Usage UsageOf(pid_t pid) {
  Usage usage;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* fds = opendir((proc + "/fd").c_str())) {
    usage.descriptors = 0;
    while (const dirent* entry = readdir(fds))
      if (entry->d_name[0] != '.') ++usage.descriptors;
    closedir(fds);
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) usage.rss_kb = std::atoll(line.c_str() + 6);
  return usage;
}

// Waits until the record has `more` rows beyond `rows`; false after the guard.
bool RowsGrow(const std::string& record, std::size_t rows, std::size_t more) {
  const auto deadline = Clock::now() + kGuard;
  while (Lines(record).size() < rows + more) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Outages, RepeatedLineAndSourceOutagesLeaveNoDescriptorsOrMemoryBehind) {
  const LeakCheckOffForChildren leak_check_off;
  const int port = http_test::FreeLoopbackPort();
  auto sender = std::make_unique<StreamSender>(port);
  ASSERT_TRUE(WaitUntilListening(port)) << "the sender never listened on " << port;
  const std::string source = "tcp://127.0.0.1:" + std::to_string(port);
  const std::string device = Scratch("ttyUSB_outages");
  const std::string record = Scratch("outages.csv");
  unlink(device.c_str());
  auto line = std::make_unique<LensLine>();
  ASSERT_EQ(symlink(line->Path().c_str(), device.c_str()), 0);
  Usage after_first, after_last;
  const ProgramRun run = RunProgram(
      kProgram,
      {"--source", source, "--serial", device, "--auto", "--record", record, "--pulse-ms", "1"},
      115, [&](pid_t pid) {
        if (!WaitUntilOpened(*line, kGuard) || !RowsGrow(record, 0, 5)) {
          kill(pid, SIGKILL);
          FAIL() << "the station did not start on its line and source";
        }
        for (int outage = 0; outage < kOutages; ++outage) {
          SCOPED_TRACE("outage " + std::to_string(outage));
          unlink(device.c_str());
          line.reset();
          sender->Stop();
          std::this_thread::sleep_for(kOutage);
          line = std::make_unique<LensLine>();
          symlink(line->Path().c_str(), device.c_str());
          const std::size_t rows = Lines(record).size();
          sender = std::make_unique<StreamSender>(port);
          if (!WaitUntilOpened(*line, kGuard) || !RowsGrow(record, rows, 5)) {
            kill(pid, SIGKILL);
            FAIL() << "the station did not take its line and source back";
          }
          (outage == 0 ? after_first : after_last) = UsageOf(pid);
        }
        kill(pid, SIGTERM);
      });
  unlink(device.c_str());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "reconnected."), kOutages) << run.err;
  ASSERT_GT(after_first.descriptors, 0);
  // Every outage brought a failed reopen or two and a new pipeline: one descriptor kept per
  // outage would show as three.
  EXPECT_LE(after_last.descriptors, after_first.descriptors + 2)
      << "after the first outage " << after_first.descriptors << ", after the last "
      << after_last.descriptors;
#ifndef AUTOZOOM_SANITIZED
  // The sanitizers keep freed memory aside on purpose; without them the heap settles.
  EXPECT_LE(after_last.rss_kb, after_first.rss_kb + 4096)
      << "after the first outage " << after_first.rss_kb << " kB, after the last "
      << after_last.rss_kb << " kB";
#endif
}

}  // namespace
