/*
 * Works out, for one axis, the source samples and fixed-point weights behind each output sample.
 * BuildAxisTaps finds the output centre in the source, leaves the sample blank outside the valid
 * range, and otherwise picks one source sample or spreads weights over a run of neighbours. Radius
 * sizes that run and Kernel gives the raw weights, so the two must agree on each filter's reach.
 */
#include "cardlib/scaler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cardlib {
namespace {

double Radius(ScaleFilter filter) {
  switch (filter) {
    case ScaleFilter::kNearest:
      return 0.5;
    case ScaleFilter::kLinear:
      return 1.0;
    case ScaleFilter::kCatmullRom:
    case ScaleFilter::kMitchell:
      return 2.0;
    case ScaleFilter::kLanczos3:
      return 3.0;
  }
  return 1.0;
}

// Keys' cubic family with parameters B and C.
double Cubic(double x, double b, double c) {
  x = std::fabs(x);
  if (x < 1.0)
    return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
  if (x < 2.0)
    return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x +
            (8 * b + 24 * c)) /
           6;
  return 0.0;
}

double Sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double Kernel(ScaleFilter filter, double x) {
  switch (filter) {
    case ScaleFilter::kNearest:
      return (x >= -0.5 && x < 0.5) ? 1.0 : 0.0;
    case ScaleFilter::kLinear:
      return std::max(0.0, 1.0 - std::fabs(x));
    case ScaleFilter::kCatmullRom:
      return Cubic(x, 0.0, 0.5);
    case ScaleFilter::kMitchell:
      return Cubic(x, 1.0 / 3, 1.0 / 3);
    case ScaleFilter::kLanczos3:
      return std::fabs(x) < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

}  // namespace

AxisTaps BuildAxisTaps(int out_count, int window_start, int window_length, int valid_begin,
                       int valid_end, ScaleFilter filter) {
  AxisTaps axis;
  out_count = std::max(out_count, 0);
  const double scale = out_count > 0 ? static_cast<double>(window_length) / out_count : 1.0;
  // At 1:1 a soft filter would still blur: kMitchell weighs the centre sample 8/9, not 1.
  if (window_length == out_count) filter = ScaleFilter::kNearest;
  // Enlarging keeps the filter at its own width; any narrower, it could fall between source
  // samples.
  const double stretch = std::max(scale, 1.0);
  const double radius = Radius(filter) * stretch;
  // Shrinking 300 samples to 100 with kLinear gives stretch 3, radius 3 and 7 taps; a tap beyond
  // the filter's reach gets weight 0.
  axis.taps = filter == ScaleFilter::kNearest ? 1 : static_cast<int>(std::ceil(radius * 2)) + 1;
  axis.index.assign(static_cast<std::size_t>(out_count) * axis.taps, 0);
  axis.weight.assign(axis.index.size(), 0);
  axis.blank.assign(static_cast<std::size_t>(out_count), 1);
  // With no valid source every sample stays blank, and the clamps below never get an upper bound
  // under the lower one.
  if (valid_end <= valid_begin) return axis;

  std::vector<double> weights(static_cast<std::size_t>(axis.taps));
  for (int i = 0; i < out_count; ++i) {
    // Position of the output sample's centre in continuous source coordinates, where source
    // sample j covers [j, j + 1); twice the output count times it is a whole number.
    const long long denominator = 2LL * out_count;
    // The centre times the denominator: 2 samples from 0 onto 4 give 2, 6, 10 and 14 over 8, so
    // the nearest picks are 0, 0, 1, 1.
    const long long numerator = denominator * window_start + (2LL * i + 1) * window_length;
    if (numerator < valid_begin * denominator || numerator >= valid_end * denominator) continue;
    const double position = window_start + (i + 0.5) * scale;
    axis.blank[static_cast<std::size_t>(i)] = 0;
    int* index = &axis.index[static_cast<std::size_t>(i) * axis.taps];
    std::int16_t* weight = &axis.weight[static_cast<std::size_t>(i) * axis.taps];
    if (filter == ScaleFilter::kNearest) {
      // Integer division truncates toward zero, so a negative numerator is rounded down by hand:
      // -1 over 8 must give -1, not 0.
      const long long floor = numerator >= 0 ? numerator / denominator
                                             : -((-numerator + denominator - 1) / denominator);
      index[0] = static_cast<int>(std::clamp<long long>(floor, valid_begin, valid_end - 1));
      weight[0] = kWeightOne;
      continue;
    }
    const double centre = position - 0.5;  // in sample-centre coordinates
    const int first = static_cast<int>(std::floor(centre - radius)) + 1;
    double sum = 0.0;
    for (int t = 0; t < axis.taps; ++t) {
      weights[static_cast<std::size_t>(t)] = Kernel(filter, (first + t - centre) / stretch);
      sum += weights[static_cast<std::size_t>(t)];
    }
    int total = 0;
    int largest = 0;
    for (int t = 0; t < axis.taps; ++t) {
      index[t] = std::clamp(first + t, valid_begin, valid_end - 1);  // repeat the edge sample
      const double w = sum != 0.0 ? weights[static_cast<std::size_t>(t)] / sum : 0.0;
      weight[t] = static_cast<std::int16_t>(std::lround(w * kWeightOne));
      total += weight[t];
      // The largest weight takes the rounding remainder, where it shows least: three weights of
      // one third round to 5461 each, 16383 in all, and the first becomes 5462.
      if (weight[t] > weight[largest]) largest = t;
    }
    // Rounding must not change the sum, or flat colours would drift.
    weight[largest] = static_cast<std::int16_t>(weight[largest] + (kWeightOne - total));
  }
  return axis;
}

}  // namespace cardlib
