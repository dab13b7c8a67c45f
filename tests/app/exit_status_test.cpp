// The exit-status rules: every way a run can end, and the number the shell sees for it.
#include <gtest/gtest.h>

#include "app/exit_status.h"

namespace {

// Builds a RunEnd for various ways to finish and compares the two answers derived from it, the
// status and whether the source counts as ended early. The rows fix the precedence: an early end
// outranks a failed record or screenshot, and those outrank a normal end, even after a signal.
// Falling short of --frames is an early end, as is a headless source running out, unless a signal
// stopped the run or the start failed. With a limit of 5, 4 frames handled give SourceEnded, while
// 5 or 6 give Normal.
TEST(ExitStatus, EveryWayARunEnds) {
  const struct {
    const char* what;
    // Designated initializers leave the fields not named at their defaults, and they must follow
    // the order in which RunEnd declares its members.
    RunEnd end;
    ExitStatus status;
    // True goes with SourceEnded in the rows below and false with the other statuses, so the two
    // functions have to agree.
    bool ended_early;
  } cases[] = {
      {"window closed, no --frames", {}, ExitStatus::Normal, false},
      {"--frames reached", {.frame_limit = 5, .frames_handled = 5}, ExitStatus::Normal, false},
      {"--frames passed while quitting",
       {.frame_limit = 5, .frames_handled = 6},
       ExitStatus::Normal,
       false},
      {"one frame short of --frames",
       {.frame_limit = 5, .frames_handled = 4, .source_ended = true},
       ExitStatus::SourceEnded,
       true},
      {"window closed before --frames",
       {.frame_limit = 5, .frames_handled = 2},
       ExitStatus::SourceEnded,
       true},
      {"SIGTERM or SIGINT before --frames",
       {.frame_limit = 5, .frames_handled = 2, .stopped_by_signal = true},
       ExitStatus::Normal,
       false},
      {"source ended headless without --frames",
       {.frames_handled = 2, .source_ended = true, .headless = true},
       ExitStatus::SourceEnded,
       true},
      {"source ended headless, then a signal",
       {.source_ended = true, .headless = true, .stopped_by_signal = true},
       ExitStatus::Normal,
       false},
      {"source ended with a window open, window closed",
       {.source_ended = true},
       ExitStatus::Normal,
       false},
      {"headless run stopped by a signal",
       {.headless = true, .stopped_by_signal = true},
       ExitStatus::Normal,
       false},
      {"record write failed", {.record_failed = true}, ExitStatus::FailedStart, false},
      {"record write failed and --frames reached",
       {.frame_limit = 3, .frames_handled = 3, .record_failed = true},
       ExitStatus::FailedStart,
       false},
      {"record write failed and the source ended early",
       {.frame_limit = 5, .frames_handled = 1, .source_ended = true, .record_failed = true},
       ExitStatus::SourceEnded,
       true},
      {"screenshot not written", {.screenshot_failed = true}, ExitStatus::FailedStart, false},
      {"screenshot not written after --frames",
       {.frame_limit = 3, .frames_handled = 3, .screenshot_failed = true},
       ExitStatus::FailedStart,
       false},
      {"screenshot not written after a signal",
       {.headless = true, .stopped_by_signal = true, .screenshot_failed = true},
       ExitStatus::FailedStart,
       false},
      {"screenshot not written and the source ended early",
       {.frame_limit = 5, .frames_handled = 2, .source_ended = true, .screenshot_failed = true},
       ExitStatus::SourceEnded,
       true},
      {"failed start", {.start_failed = true}, ExitStatus::FailedStart, false},
      {"failed start of a headless counted run",
       {.start_failed = true, .frame_limit = 5, .headless = true},
       ExitStatus::FailedStart,
       false},
      {"wrong options", {.usage_error = true}, ExitStatus::Usage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecideExitStatus(c.end), c.status);
    EXPECT_EQ(SourceEndedEarly(c.end), c.ended_early);
  }
}

// The table above compares enumerators and would still pass if they were renumbered; the shell
// sees the numbers, so those are pinned here.
TEST(ExitStatus, NumbersTheShellSees) {
  EXPECT_EQ(static_cast<int>(ExitStatus::Normal), 0);
  EXPECT_EQ(static_cast<int>(ExitStatus::FailedStart), 1);
  EXPECT_EQ(static_cast<int>(ExitStatus::Usage), 2);
  EXPECT_EQ(static_cast<int>(ExitStatus::SourceEnded), 3);
}

}  // namespace
