// Automatic mode's rules: the operator's word, and what a lost lens line, a lost source and a
// lens that cannot be reached do to it, for a station started with --auto and one without.
// Pulses go out only while the operator wants them, the line is up and frames arrive; a port
// missing at the start is an outage like a lost one.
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
    case Missing:  // at the start: the same as a lost line
      return mode.LineLost();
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
      {"a port missing at the start is an outage: no pulse into it", true, {Missing, On}, false},
      {"... until it appears", true, {Missing, On, LineBack}, true},
      {"... also without --auto, for a switch made during the outage",
       false,
       {Missing, On, LineBack},
       true},
      {"the frames' return before the missing port appears is no return",
       true,
       {Missing, On, FramesStop, FramesBack},
       false},
      {"the missing port's arrival with --auto",
       true,
       {Missing, On, FramesStop, FramesBack, LineBack},
       true},
      {"switched on during an outage: no pulse while it lasts", false, {On, LineLost, On}, false},
      {"... and on after it, without --auto", false, {On, LineLost, On, LineBack}, true},
      {"STOP during an outage holds after it, with --auto",
       true,
       {On, LineLost, Off, LineBack},
       false},
      {"STOP and AUTO ZOOM during an outage: the last word holds",
       true,
       {On, LineLost, Off, On, LineBack},
       true},
      {"switched on while the frames are away: on when they come",
       false,
       {On, FramesStop, On, FramesBack},
       true},
      {"STOP while the frames are away, with --auto",
       true,
       {On, FramesStop, Off, FramesBack},
       false},
      {"switched on during both outages: on only when both are over",
       false,
       {LineLost, FramesStop, On, LineBack},
       false},
      {"... both", false, {LineLost, FramesStop, On, LineBack, FramesBack}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AutomaticMode mode(c.resume);
    for (const Event event : c.events) Apply(mode, event);
    EXPECT_EQ(mode.On(), c.on);
  }
}

}  // namespace
