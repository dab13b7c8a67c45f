// Automatic mode's rules: the operator's word, and what a lost lens line, a lost source and a
// lens that cannot be reached do to it, for a station started with --auto and one without.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/automatic_mode.h"

namespace {

enum Event { On, Off, Missing, LineLost, LineBack, FramesStop, FramesBack, Unreachable };

void Apply(AutomaticMode& mode, Event event) {
  switch (event) {
    case On:
      return mode.Switch(true);
    case Off:
      return mode.Switch(false);
    case Missing:
      return mode.LineMissing();
    case LineLost:
      return mode.LineLost();
    case LineBack:
      return mode.LineBack();
    case FramesStop:
      return mode.FramesStopped();
    case FramesBack:
      return mode.FramesBack();
    case Unreachable:
      return mode.LensUnreachable();
  }
}

TEST(AutomaticMode, EachEventOnAStationWithAndWithoutAuto) {
  const struct {
    const char* what;
    bool resume;  // started with --auto
    std::vector<Event> events;
    bool on;
  } cases[] = {
      {"off at the start", true, {}, false},
      {"the operator's buttons", false, {On, Off, On}, true},
      {"a lost line ends it", true, {On, LineLost}, false},
      {"without --auto the operator decides anew after the line's return",
       false,
       {On, LineLost, LineBack},
       false},
      {"with --auto it comes back with the line", true, {On, LineLost, LineBack}, true},
      {"with --auto a STOP before the outage holds after it",
       true,
       {Off, LineLost, LineBack},
       false},
      {"the frames' return while the line is down is no return",
       true,
       {On, LineLost, FramesStop, FramesBack},
       false},
      {"... until the line is back as well",
       true,
       {On, LineLost, FramesStop, FramesBack, LineBack},
       true},
      {"the line's return while the frames are away is no return",
       true,
       {On, FramesStop, LineLost, LineBack},
       false},
      {"... until the frames are back as well",
       true,
       {On, FramesStop, LineLost, LineBack, FramesBack},
       true},
      {"without --auto the frames' return leaves it off",
       false,
       {On, FramesStop, FramesBack},
       false},
      {"a held line: off, and an outage after it does not bring it back",
       true,
       {On, Unreachable, LineLost, LineBack},
       false},
      {"a line that is gone: back with it", true, {On, LineLost, Unreachable, LineBack}, true},
      {"a port missing at the start may still be switched on", true, {Missing, On}, true},
      {"the frames' return before the missing port appears is no return",
       true,
       {Missing, On, FramesStop, FramesBack},
       false},
      {"the missing port's arrival with --auto",
       true,
       {Missing, On, FramesStop, FramesBack, LineBack},
       true},
      {"the operator may switch it on during an outage", false, {On, LineLost, On}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AutomaticMode mode(c.resume);
    for (const Event event : c.events) Apply(mode, event);
    EXPECT_EQ(mode.On(), c.on);
  }
}

}  // namespace
