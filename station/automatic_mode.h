#pragma once
// Automatic mode and every rule that switches it: the operator's buttons, a lens line or a source
// that goes and comes back, a lens that cannot be reached. The form owns one; nothing else
// writes the mode.

class AutomaticMode {
 public:
  // resume_after_outage: an unattended station (started with --auto) takes automatic mode up
  // again by itself once the lens line and the frames are both back; otherwise the operator
  // decides anew after an outage.
  explicit AutomaticMode(bool resume_after_outage) : resume_(resume_after_outage) {}

  bool On() const { return on_; }

  void Switch(bool on);  // AUTO ZOOM, STOP, or --auto at the start
  // The port was missing when the station started: the lens line is not up, and nothing is
  // switched (the operator may still ask for automatic mode, whose pulses then fail).
  void LineMissing() { line_up_ = false; }
  void LineLost();
  void LineBack();
  void FramesStopped();
  void FramesBack();
  // A pulse could not be written although the line was up (it is held): not worth a pulse per
  // frame; the operator switches it on again.
  void LensUnreachable();

 private:
  void ResumeIfEverythingIsBack();

  const bool resume_;
  bool wanted_ = false;  // the operator's last word (or --auto), kept through an outage
  bool line_up_ = true;
  bool frames_arriving_ = true;
  bool on_ = false;
};
