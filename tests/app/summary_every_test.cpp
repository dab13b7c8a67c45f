// What an unattended station's readers of its status do: the summary while it runs
// (--summary-every), and what systemd hears, the watchdog's ping included.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/service_notify.h"
#include "app/station_status.h"
#include "app/summary_every.h"
#include "support/test_folder.h"

namespace {

using namespace std::chrono_literals;

// A status a tick made at `at` after the first, whose summary says when.
StationStatus TickAt(std::chrono::milliseconds at) {
  static const auto start = StationStatus::Clock::now();
  StationStatus status;
  status.taken = start + at;
  status.summary = "at " + std::to_string(at.count());
  return status;
}

TEST(SummaryEvery, SaysTheSummaryAsItStandsEveryPeriod) {
  std::vector<std::string> said;
  SummaryEvery summaries(1000ms, [&](const std::string& line) { said.push_back(line); });
  // Ticks a little late now and then: the lines keep the period's beat and do not drift.
  for (const int at : {0, 100, 999, 1002, 1100, 1999, 2001, 2950, 3000, 3100})
    summaries.StatusMade(TickAt(std::chrono::milliseconds(at)));
  EXPECT_EQ(said, (std::vector<std::string>{"at 1002", "at 2001", "at 3000"}));
}

TEST(SummaryEvery, AMainLoopHeldUpSaysOneLineNotTheOnesItMissed) {
  std::vector<std::string> said;
  SummaryEvery summaries(1000ms, [&](const std::string& line) { said.push_back(line); });
  for (const int at : {0, 1000, 5500, 5600, 6400, 6500})
    summaries.StatusMade(TickAt(std::chrono::milliseconds(at)));
  EXPECT_EQ(said, (std::vector<std::string>{"at 1000", "at 5500", "at 6500"}));
}

TEST(SummaryEvery, AZeroPeriodSaysNothing) {
  int said = 0;
  SummaryEvery summaries(0ms, [&](const std::string&) { ++said; });
  for (const int at : {0, 1, 1000, 60000})
    summaries.StatusMade(TickAt(std::chrono::milliseconds(at)));
  EXPECT_EQ(said, 0);
}

// systemd's end of the notification socket, in the test's folder, with the environment a service
// with WatchdogSec=1s gets; what the notifier sent is read without waiting.
class NotifyEnd {
 public:
  NotifyEnd() : path_(test_folder::File("notify.sock")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path_;
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    setenv("WATCHDOG_USEC", "1000000", 1);
  }
  ~NotifyEnd() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    close(fd_);
  }
  // The datagrams sent since the last look, one string each.
  std::vector<std::string> Sent() {
    std::vector<std::string> sent;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;)
      sent.emplace_back(buffer, static_cast<std::size_t>(n));
    return sent;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// What systemd hears from each status: ready once a frame was handled, the status line with the
// source's trouble, the watchdog's ping while the last frame is recent or the source is known to
// be stalled, and no more than four looks a second however often the statuses come.
TEST(ServiceNotifier, TellsSystemdWhatEachStatusSays) {
  NotifyEnd systemd;
  ServiceNotifier notifier;
  const auto status = [](int at_ms, long long frames, int age_ms, bool stalled) {
    StationStatus s = TickAt(std::chrono::milliseconds(at_ms));
    s.figures.handled = frames;
    s.frame_age = std::chrono::milliseconds(age_ms);
    s.source.stalled = stalled;
    s.summary = "frames handled " + std::to_string(frames);
    return s;
  };
  const struct {
    const char* name;
    StationStatus status;
    std::vector<std::string> sent;
  } looks[] = {
      {"before the first frame", status(0, 0, 500, false), {"WATCHDOG=1\n"}},
      {"too soon after the last look", status(100, 1, 0, false), {}},
      {"the first frame",
       status(300, 1, 0, false),
       {"READY=1\nSTATUS=frames handled 1\nWATCHDOG=1\n"}},
      {"frames stopped for no known reason", status(600, 1, 1200, false), {}},
      {"the source stalled", status(900, 1, 1500, true), {"WATCHDOG=1\n"}},
      {"the status again five seconds on",
       status(5300, 1, 5900, true),
       {"STATUS=no frames are arriving; frames handled 1\nWATCHDOG=1\n"}},
  };
  for (const auto& look : looks) {
    SCOPED_TRACE(look.name);
    notifier.StatusMade(look.status);
    EXPECT_EQ(systemd.Sent(), look.sent);
  }
  notifier.Stopping();
  notifier.StatusMade(status(6000, 2, 0, false));
  EXPECT_EQ(systemd.Sent(), std::vector<std::string>{"STOPPING=1\n"});
}

// The station's own decision when to tell the watchdog it is alive.
TEST(ServiceNotifier, AliveWhileFramesComeOrTheStationKnowsWhyNot) {
  using std::chrono::seconds;
  const struct {
    const char* name;
    seconds since_last_frame;
    bool stalled, ended, alive;
  } cases[] = {
      {"frames coming", seconds(0), false, false, true},
      {"the last frame one period ago", seconds(30), false, false, true},
      {"frames stopped for no known reason", seconds(31), false, false, false},
      {"the source stalled (the watch says so)", seconds(600), true, false, true},
      {"the source ended", seconds(600), false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StationAlive(c.since_last_frame, seconds(30), c.stalled, c.ended), c.alive);
  }
}

}  // namespace
