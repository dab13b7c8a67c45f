#pragma once
// Resampling along one axis: for every output sample, which source samples it is made of and
// with what weight. Weights are fixed point with kWeightOne as 1.0 and sum to exactly that.
#include <cstdint>
#include <vector>

namespace cardlib {

enum class ScaleFilter {
  kNearest,     // one tap: the source sample under the output sample's centre
  kLinear,      // tent filter
  kCatmullRom,  // sharp bicubic
  kLanczos3,    // windowed sinc, three lobes
  kMitchell,    // soft bicubic (B = C = 1/3)
};

inline constexpr int kWeightBits = 14;
inline constexpr int kWeightOne = 1 << kWeightBits;

struct AxisTaps {
  int taps = 0;                      // taps per output sample
  std::vector<int> index;            // count * taps source indices, all inside the valid range
  std::vector<std::int16_t> weight;  // count * taps weights
  std::vector<std::uint8_t> blank;   // 1 where the output sample lies outside the valid range
};

// Maps `out_count` output samples onto the source window that starts at `window_start` and is
// `window_length` samples long (scaled to fit). Only source samples in [valid_begin, valid_end)
// are read; an output sample whose centre falls outside that range is blank. When shrinking,
// the filter is widened so that every source sample contributes (no aliasing). At exactly 1:1
// every filter copies. The nearest pick is made in whole numbers: no rounding of a fraction
// decides which source sample an output sample takes.
AxisTaps BuildAxisTaps(int out_count, int window_start, int window_length, int valid_begin,
                       int valid_end, ScaleFilter filter);

}  // namespace cardlib
