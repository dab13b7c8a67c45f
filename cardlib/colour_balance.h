#pragma once
// Brightness, contrast, hue and saturation as one affine colour transform on 8-bit RGB.
#include <cstdint>

namespace cardlib {

struct Bchs {
  int brightness = 50;  // 0 black .. 50 unchanged .. 100 white (an offset of -255 .. +255)
  int contrast = 50;    // 0 flat grey .. 50 unchanged .. 100 doubled, around mid grey
  int hue = 50;         // 0 .. 100 turns the hue from -180 to +180 degrees
  int saturation = 50;  // 0 grey .. 50 unchanged .. 100 doubled

  bool Neutral() const {
    return brightness == 50 && contrast == 50 && hue == 50 && saturation == 50;
  }
  bool operator==(const Bchs&) const = default;
};

class ColourBalance {
 public:
  explicit ColourBalance(const Bchs& bchs);
  // Transforms `count` pixels of interleaved R, G, B in place.
  void Apply(std::uint8_t* rgb, int count) const;

 private:
  // Fixed-point fraction bits: 12 keep the rounding of the coefficients well below one level,
  // while the largest sum (coefficients of a few units times 255, three times, plus the offset)
  // stays far inside an int.
  static constexpr int kBits = 12;
  int matrix_[3][3];
  int offset_[3];
};

}  // namespace cardlib
