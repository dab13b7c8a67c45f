// Automatic mode's rules: the operator's word, and what a lost lens line, a lost source and a
// lens that cannot be reached do to it, for a station started with --auto and one without.
// Frames are analysed while the operator wants it and frames arrive, whatever the line; pulses go
// out only while the line is up as well; a port missing at the start is an outage like a lost one.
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
    bool analysed;  // frames are counted, charted and recorded
    bool pulses;    // and the pulses they ask for go out
  } cases[] = {
      {"off at the start", true, {}, false, false},
      {"the operator's buttons", false, {On, Off, On}, true, true},
      {"a lost line holds the pulses, not the count", true, {On, LineLost}, true, false},
      {"... also without --auto", false, {On, LineLost}, true, false},
      {"without --auto the pulses are back with the line",
       false,
       {On, LineLost, LineBack},
       true,
       true},
      {"with --auto the pulses are back with the line", true, {On, LineLost, LineBack}, true, true},
      {"with --auto a STOP before the outage holds after it",
       true,
       {Off, LineLost, LineBack},
       false,
       false},
      {"the frames' return while the line is down: counted, no pulse",
       true,
       {On, LineLost, FramesStop, FramesBack},
       true,
       false},
      {"... until the line is back as well",
       true,
       {On, LineLost, FramesStop, FramesBack, LineBack},
       true,
       true},
      {"no frames: nothing to count", true, {On, FramesStop}, false, false},
      {"the line's return while the frames are away is no return",
       true,
       {On, FramesStop, LineLost, LineBack},
       false,
       false},
      {"... until the frames are back as well",
       true,
       {On, FramesStop, LineLost, LineBack, FramesBack},
       true,
       true},
      {"without --auto the frames' return leaves it off",
       false,
       {On, FramesStop, FramesBack},
       false,
       false},
      {"a held line: off, and an outage after it does not bring it back",
       true,
       {On, Unreachable, LineLost, LineBack},
       false,
       false},
      {"a line that is gone: back with it",
       true,
       {On, LineLost, Unreachable, LineBack},
       true,
       true},
      {"a port missing at the start is an outage: counted, no pulse into it",
       true,
       {Missing, On},
       true,
       false},
      {"... until it appears", true, {Missing, On, LineBack}, true, true},
      {"... also without --auto, for a switch made during the outage",
       false,
       {Missing, On, LineBack},
       true,
       true},
      {"the frames' return before the missing port appears: counted, no pulse",
       true,
       {Missing, On, FramesStop, FramesBack},
       true,
       false},
      {"the missing port's arrival with --auto",
       true,
       {Missing, On, FramesStop, FramesBack, LineBack},
       true,
       true},
      {"switched on during an outage: counted at once, pulses once it is over",
       false,
       {On, LineLost, On},
       true,
       false},
      {"... and pulses after it, without --auto", false, {On, LineLost, On, LineBack}, true, true},
      {"STOP during an outage holds after it, with --auto",
       true,
       {On, LineLost, Off, LineBack},
       false,
       false},
      {"STOP during an outage stops the count at once", true, {On, LineLost, Off}, false, false},
      {"STOP and AUTO ZOOM during an outage: the last word holds",
       true,
       {On, LineLost, Off, On, LineBack},
       true,
       true},
      {"switched on while the frames are away: on when they come",
       false,
       {On, FramesStop, On, FramesBack},
       true,
       true},
      {"STOP while the frames are away, with --auto",
       true,
       {On, FramesStop, Off, FramesBack},
       false,
       false},
      {"switched on during both outages: counted once the frames are back",
       false,
       {LineLost, FramesStop, On, FramesBack},
       true,
       false},
      {"... pulses once both are over",
       false,
       {LineLost, FramesStop, On, LineBack, FramesBack},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AutomaticMode mode(c.resume);
    for (const Event event : c.events) Apply(mode, event);
    EXPECT_EQ(mode.On(), c.analysed);
    EXPECT_EQ(mode.PulsesGo(), c.pulses);
  }
}

}  // namespace
