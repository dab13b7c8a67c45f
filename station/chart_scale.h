#pragma once
// The trend chart's one mapping from a dark-pixel count to a height on the form. The trace and
// the band's lines both take their heights from it, so a line is always where the trace meets it.
#include <algorithm>
#include <cstdint>
#include <string>

#include "station/frame_analysis.h"

namespace chart {

// The counts the blue lines mark: the zoom decision's band.
using Band = analysis::Band;

// The chart's box on the form, in form pixels (y grows downwards).
struct Box {
  int left = 40;
  int top = 350;
  int right = 750;
  int bottom = 550;
};

class Scale {
 public:
  // The band's lines keep their places whatever the band: its upper count at y 420, its lower
  // at y 440, so the scale is (upper - lower) / 20 counts per pixel. For the stored band that is
  // 100 counts per pixel with 10000 at y 450, and the box spans 0 to 20000.
  static constexpr int kUpperLineY = 420;
  static constexpr int kLowerLineY = 440;
  static constexpr int kReferenceY = 450;  // heights are counted from here, as they always were
  // A label's text starts here, its top this far above its line, so that it centres on it.
  static constexpr int kLabelX = 7;
  static constexpr int kLabelRise = 5;

  constexpr Scale() = default;
  constexpr explicit Scale(Band band, Box box = {}) : band_(band), box_(box) {}

  // The mapping itself, unbounded. The reference count (at y 450) lies 10 pixels below the lower
  // line; the division truncates toward zero from there, as the trace always has: with the
  // stored band 9901 to 10099 share y 450. In 64 bits: a count times 20 may pass the int range.
  constexpr int Y(int count) const {
    const std::int64_t span = static_cast<std::int64_t>(band_.upper) - band_.lower;
    const std::int64_t pixels_span = kLowerLineY - kUpperLineY;
    const std::int64_t above_reference =
        ((static_cast<std::int64_t>(count) - band_.lower) * pixels_span +
         (kReferenceY - kLowerLineY) * span) /
        span;
    return static_cast<int>(
        std::clamp<std::int64_t>(kReferenceY - above_reference, -(1 << 30), 1 << 30));
  }
  // Where the trace is drawn: the mapping held to the box, so that a count beyond it lies on the
  // box's edge instead of over the rest of the window.
  constexpr int TraceY(int count) const { return std::clamp(Y(count), box_.top, box_.bottom); }
  constexpr const Box& ChartBox() const { return box_; }
  constexpr int UpperLineY() const { return Y(band_.upper); }
  constexpr int LowerLineY() const { return Y(band_.lower); }
  std::string UpperLabel() const { return std::to_string(band_.upper); }
  std::string LowerLabel() const { return std::to_string(band_.lower); }

 private:
  Band band_;
  Box box_;
};

}  // namespace chart
