// What the main loop's timers do for an unattended station: the summary while it runs
// (--summary-every), and when the watchdog may hear that it is alive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_record.h"
#include "app/service_notify.h"
#include "app/summary_every.h"
#include "support/serve_until.h"

namespace {

using namespace std::chrono_literals;

TEST(SummaryEvery, SaysTheSummaryAsItStandsEveryPeriod) {
  RunRecord record(0, nullptr);
  record.FrameHandled({.analysed = true, .dark_pixels = 12000, .in_band = true});
  std::vector<std::string> said;
  SummaryEvery summaries(record, 20ms, [&](const std::string& line) {
    said.push_back(line);
    record.FrameHandled({.analysed = true, .dark_pixels = 12000, .in_band = true});
  });
  ASSERT_TRUE(ServeEventsUntil([&] { return said.size() >= 3; })) << said.size();
  summaries.Stop();
  EXPECT_NE(said[0].find("frames handled 1, "), std::string::npos) << said[0];
  EXPECT_NE(said[2].find("frames handled 3, "), std::string::npos) << said[2];
  const std::size_t stopped_at = said.size();
  ServeEventsUntil([] { return false; }, 0s);
  EXPECT_EQ(said.size(), stopped_at);
}

TEST(SummaryEvery, AZeroPeriodSaysNothing) {
  RunRecord record(0, nullptr);
  int said = 0;
  SummaryEvery summaries(record, 0ms, [&](const std::string&) { ++said; });
  // The timer's own default period is a second: a zero period must not fall back to it.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  ServeEventsUntil([&] { return std::chrono::steady_clock::now() > until; });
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
