#pragma once
// The per-frame analysis: red-channel threshold, dark-pixel count and the zoom decision.
#include <cstdint>
#include <string_view>

#include "lens/lens_commands.h"

namespace analysis {

constexpr int kRedThreshold = 60;   // red above this is bright
constexpr int kUpperLimit = 13000;  // this many dark pixels or more: zoom wide
constexpr int kLowerLimit = 11000;  // this many or fewer: zoom tele

// The frame the station analyses, as the capture component builds it.
constexpr int kFrameWidth = 320;
constexpr int kFrameHeight = 240;
constexpr int kFramePixels = kFrameWidth * kFrameHeight;

// The lens controller's commands, under the names the station has always used.
using lens::kZoomStop;
using lens::kZoomTele;
using lens::kZoomWide;

// Rewrites every whole 3-byte pixel (blue, green, red) of the run in place, white when its red
// byte is above the threshold (0..254) and black otherwise, and returns the number of black
// pixels. Bytes past the last whole pixel are neither read nor written.
int ThresholdAndCount(std::uint8_t* pixels, int byte_count, int threshold = kRedThreshold);

// The plain byte-by-byte form, the reference every faster kernel must match.
int ThresholdAndCountReference(std::uint8_t* pixels, int byte_count, int threshold = kRedThreshold);

// Which kernel ThresholdAndCount uses on this machine (chosen once, as the program starts).
const char* ThresholdKernelName();

// The counts that start a pulse: `lower` or fewer dark pixels call for tele, `upper` or more for
// wide; between them lies the dead band. The operator may move it (lower < upper).
struct Band {
  int lower = kLowerLimit;
  int upper = kUpperLimit;
};

// What the operator may set for the loop; the defaults are the stored values.
struct Tuning {
  int threshold = kRedThreshold;  // red above this is bright (0 to 254)
  Band band;
  // After a pulse, this many frames are counted but start none: a camera shows the lens's move
  // only some frames later, and pulses sent meanwhile overshoot.
  int settle_frames = 0;
};

enum class Pulse { None, Tele, Wide };
constexpr Pulse Decide(int dark_pixels, Band band = {}) {
  if (dark_pixels >= band.upper) return Pulse::Wide;
  if (dark_pixels <= band.lower) return Pulse::Tele;
  return Pulse::None;
}
// Strictly between the limits: a count that would start no pulse.
constexpr bool InBand(int dark_pixels, Band band = {}) {
  return Decide(dark_pixels, band) == Pulse::None;
}

}  // namespace analysis
