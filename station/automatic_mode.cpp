#include "station/automatic_mode.h"

void AutomaticMode::Switch(bool on) {
  wanted_ = on;
}

// Only the pulses need the line: the count, the chart and the record go on without it, and the
// operator's wish stands.
void AutomaticMode::LineLost() {
  line_up_ = false;
}

void AutomaticMode::LineBack() {
  line_up_ = true;
}

// Without frames there is nothing to zoom on.
void AutomaticMode::FramesStopped() {
  frames_arriving_ = false;
  if (!resume_) wanted_ = false;
}

void AutomaticMode::FramesBack() {
  frames_arriving_ = true;
}

void AutomaticMode::LensUnreachable() {
  // A line that is gone says so itself, and the pulses wait for it to come back.
  if (line_up_) wanted_ = false;
}
