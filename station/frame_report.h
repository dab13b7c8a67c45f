#pragma once
// What the program learns of every frame the station handles (counts, the record file, --frames).
#include "station/frame_analysis.h"

class FrameReport {
 public:
  virtual ~FrameReport() = default;
  // analysed: the frame was thresholded and counted (automatic mode at 24 bits).
  virtual void FrameHandled(bool analysed, int dark_pixels, analysis::Pulse pulse) = 0;
  // The pulse FrameHandled named did not go out whole: `failed` when it was tried and its command
  // or its zoom stop could not be written (a closed port included), not when the station skipped
  // it because it is being stopped.
  virtual void PulseNotWritten(analysis::Pulse /*pulse*/, bool /*failed*/) {}
};
