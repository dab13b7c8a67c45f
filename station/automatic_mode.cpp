#include "station/automatic_mode.h"

void AutomaticMode::Switch(bool on) {
  wanted_ = on;
  on_ = on;
}

void AutomaticMode::LineLost() {
  line_up_ = false;
  on_ = false;
  if (!resume_) wanted_ = false;
}

void AutomaticMode::LineBack() {
  line_up_ = true;
  ResumeIfEverythingIsBack();
}

void AutomaticMode::FramesStopped() {
  frames_arriving_ = false;
  on_ = false;
  if (!resume_) wanted_ = false;
}

void AutomaticMode::FramesBack() {
  frames_arriving_ = true;
  ResumeIfEverythingIsBack();
}

void AutomaticMode::LensUnreachable() {
  on_ = false;
  // A line that is gone says so itself, and an unattended station waits for it to come back.
  if (line_up_) wanted_ = false;
}

// With the lens line down every frame would be a failed pulse; without frames there is nothing
// to zoom on.
void AutomaticMode::ResumeIfEverythingIsBack() {
  if (resume_ && wanted_ && line_up_ && frames_arriving_) on_ = true;
}
