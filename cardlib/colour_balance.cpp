#include "cardlib/colour_balance.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cardlib {

ColourBalance::ColourBalance(const Bchs& bchs) {
  // Hue rotation and saturation around the grey axis (luminance weights of Rec. 709), so that
  // greys stay grey; then contrast around mid grey and the brightness offset. Saturation and hue
  // are the colour matrices that SVG and CSS filters define (saturate, hue-rotate), so that a
  // value here looks as it does in any tool that follows them.
  const double s = bchs.saturation / 50.0;
  const double angle = (bchs.hue - 50) / 50.0 * std::numbers::pi;
  const double cs = std::cos(angle);
  const double sn = std::sin(angle);
  const double lr = 0.213, lg = 0.715, lb = 0.072;
  const double saturate[3][3] = {{lr + (1 - lr) * s, lg - lg * s, lb - lb * s},
                                 {lr - lr * s, lg + (1 - lg) * s, lb - lb * s},
                                 {lr - lr * s, lg - lg * s, lb + (1 - lb) * s}};
  // The sine terms of the middle row (0.143, 0.140, 0.283) are the hue-rotate filter's own: each
  // row's sine terms add up to zero, so greys stay grey, and a turned colour keeps (to three
  // decimals) its luminance.
  const double rotate[3][3] = {
      {lr + cs * (1 - lr) - sn * lr, lg - cs * lg - sn * lg, lb - cs * lb + sn * (1 - lb)},
      {lr - cs * lr + sn * 0.143, lg + cs * (1 - lg) + sn * 0.140, lb - cs * lb - sn * 0.283},
      {lr - cs * lr - sn * (1 - lr), lg - cs * lg + sn * lg, lb + cs * (1 - lb) + sn * lb}};
  const double contrast = bchs.contrast / 50.0;
  const double brightness = (bchs.brightness - 50) / 50.0 * 255.0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double m = 0.0;
      for (int k = 0; k < 3; ++k) m += rotate[r][k] * saturate[k][c];
      matrix_[r][c] = static_cast<int>(std::lround(m * contrast * (1 << kBits)));
    }
    // Contrast scales around 128 (mid grey, which it leaves in place); the extra half step
    // makes the shift in Apply round to the nearest level instead of down.
    offset_[r] = static_cast<int>(
        std::lround((128.0 - 128.0 * contrast + brightness) * (1 << kBits) + (1 << (kBits - 1))));
  }
}

void ColourBalance::Apply(std::uint8_t* rgb, int count) const {
  for (int i = 0; i < count; ++i, rgb += 3) {
    const int r = rgb[0], g = rgb[1], b = rgb[2];
    for (int c = 0; c < 3; ++c) {
      const int v =
          (matrix_[c][0] * r + matrix_[c][1] * g + matrix_[c][2] * b + offset_[c]) >> kBits;
      rgb[c] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
}

}  // namespace cardlib
