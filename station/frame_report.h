#pragma once
// What the program learns of every frame the station handles (counts, the record file, the
// metrics, --frames): one report per frame, once its pulse went out or failed.
#include <chrono>

#include "station/frame_analysis.h"

enum class PulseSent {
  None,      // no pulse was asked for
  Whole,     // the command and its zoom stop were both written
  Failed,    // the command or its stop could not be written (a closed port included)
  Skipped,   // the station is being stopped: no new pulse starts
  LineDown,  // the lens line is down (lost, or missing since the start): held, not tried
};

// The words the record and the web view write for a pulse and for its fate; "" for none.
inline const char* PulseWord(analysis::Pulse pulse) {
  return pulse == analysis::Pulse::Tele ? "tele" : pulse == analysis::Pulse::Wide ? "wide" : "";
}

inline const char* PulseSentWord(PulseSent sent) {
  switch (sent) {
    case PulseSent::Whole:
      return "whole";
    case PulseSent::Failed:
      return "failed";
    case PulseSent::Skipped:
      return "skipped";
    case PulseSent::LineDown:
      return "line-down";
    case PulseSent::None:
      break;
  }
  return "";
}

struct FrameOutcome {
  bool analysed = false;  // thresholded and counted (automatic mode at 24 bits, whatever the line)
  int dark_pixels = 0;
  bool in_band = false;  // decided from the count alone, whatever pulse the frame started
  analysis::Pulse pulse = analysis::Pulse::None;  // the pulse the frame asked for
  PulseSent sent = PulseSent::None;
  // A pulse sent whole: how much longer than asked its command stood before its stop went, from
  // the command written whole to the stop written whole (never negative).
  std::chrono::nanoseconds pulse_overrun{0};
};

class FrameReport {
 public:
  virtual ~FrameReport() = default;
  virtual void FrameHandled(const FrameOutcome& frame) = 0;
};
