#pragma once
// Frames as the station reports them, for the record's and the metrics' tests.
#include "station/frame_report.h"

namespace frames {

using analysis::Pulse;

inline FrameOutcome NotAnalysed() {
  return {};
}
// A counted frame in the stored band; a pulse sent whole unless said otherwise.
inline FrameOutcome Counted(int dark_pixels, Pulse pulse = Pulse::None,
                            PulseSent sent = PulseSent::Whole) {
  return {.analysed = true,
          .dark_pixels = dark_pixels,
          .in_band = analysis::InBand(dark_pixels),
          .pulse = pulse,
          .sent = pulse == Pulse::None ? PulseSent::None : sent};
}

}  // namespace frames
