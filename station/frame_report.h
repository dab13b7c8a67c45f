#pragma once
// What the program learns of every frame the station handles (counts, the record file, --frames).
#include "frame_analysis.h"

class FrameReport {
 public:
  virtual ~FrameReport() = default;
  // analysed: the frame was thresholded and counted (automatic mode at 24 bits).
  virtual void FrameHandled(bool analysed, int dark_pixels, analysis::Pulse pulse) = 0;
};
