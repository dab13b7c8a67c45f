// What the main loop's timers do for an unattended station: the summary while it runs
// (--summary-every), and when the watchdog may hear that it is alive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/service_notify.h"
#include "app/station_status.h"
#include "app/summary_every.h"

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
