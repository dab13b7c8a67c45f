#pragma once
// The trend chart's one mapping from a dark-pixel count to a height on the form. The trace and
// the band's lines both take their heights from it, so a line is always where the trace meets it.
#include <string>

#include "frame_analysis.h"

namespace chart {

// The counts the blue lines mark: the zoom decision's band unless told otherwise.
struct Band {
  int lower = analysis::kLowerLimit;
  int upper = analysis::kUpperLimit;
};

// The chart's box on the form, in form pixels (y grows downwards).
struct Box {
  int left = 40;
  int top = 350;
  int right = 750;
  int bottom = 550;
};

class Scale {
 public:
  // One pixel of height is 100 counts and 10000 sits at y 450, so the box spans 0 to 20000.
  static constexpr int kCountsPerPixel = 100;
  static constexpr int kReferenceCount = 10000;
  static constexpr int kReferenceY = 450;
  // A label's text starts here, its top this far above its line, so that it centres on it.
  static constexpr int kLabelX = 7;
  static constexpr int kLabelRise = 5;

  constexpr Scale() = default;
  constexpr explicit Scale(Band band, Box box = {}) : band_(band), box_(box) {}

  // Integer division truncates toward zero, as the trace always has: 9901 to 10099 share y 450.
  // Nothing clips: a count above 20000 lies above the box.
  constexpr int Y(int count) const {
    return kReferenceY - (count - kReferenceCount) / kCountsPerPixel;
  }
  constexpr const Band& Counts() const { return band_; }
  constexpr const Box& Frame() const { return box_; }
  constexpr int UpperLineY() const { return Y(band_.upper); }
  constexpr int LowerLineY() const { return Y(band_.lower); }
  std::string UpperLabel() const { return std::to_string(band_.upper); }
  std::string LowerLabel() const { return std::to_string(band_.lower); }

 private:
  Band band_;
  Box box_;
};

}  // namespace chart
