#pragma once
// Automatic mode and every rule that switches it: the operator's buttons, a lens line or a source
// that goes and comes back, a lens that cannot be reached. The form owns one; nothing else
// writes the mode.
//
// Two rules. Frames are analysed (counted, charted, recorded) while the operator wants it (AUTO
// ZOOM, or --auto) and frames arrive, whatever the lens line. A pulse the count asks for goes out
// only while the lens line is up as well; one asked for while it is down is held, not tried. A
// port missing at the start is an outage like a lost one.

class AutomaticMode {
 public:
  // resume_after_outage: an unattended station (started with --auto) keeps the operator's wish
  // while the frames are away, so automatic mode is back with them; otherwise a source outage
  // clears the wish and the operator decides anew.
  explicit AutomaticMode(bool resume_after_outage) : resume_(resume_after_outage) {}

  // Frames are analysed.
  bool On() const { return wanted_ && frames_arriving_; }
  // Pulses the count asks for go out.
  bool PulsesGo() const { return On() && line_up_; }
  // The operator's last word (or --auto), as kept through an outage.
  bool Wanted() const { return wanted_; }

  void Switch(bool on);  // AUTO ZOOM, STOP, or --auto at the start
  // The lens line is down: lost while open, or missing when the station started.
  void LineLost();
  void LineBack();
  void FramesStopped();
  void FramesBack();
  // A pulse could not be written although the line was up (it is held): not worth a pulse per
  // frame; the operator switches it on again.
  void LensUnreachable();

 private:
  const bool resume_;
  bool wanted_ = false;
  bool line_up_ = true;
  bool frames_arriving_ = true;
};
