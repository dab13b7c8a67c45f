/*
 * Thresholds pixels one by one, also finishing what the SSSE3, AVX2 and NEON kernels leave over.
 */
#include "station/frame_analysis.h"

namespace analysis {

int ThresholdAndCountReference(std::uint8_t* pixels, int byte_count, int threshold) {
  int count = 0;
  // Of 7 bytes, offsets 0 and 3 run; byte 6 stays untouched.
  for (int offset = 0; offset + 3 <= byte_count; offset += 3) {
    std::uint8_t* pixel = pixels + offset;
    if (pixel[2] > threshold) {
      pixel[0] = pixel[1] = pixel[2] = 255;
    } else {
      pixel[0] = pixel[1] = pixel[2] = 0;
      ++count;
    }
  }
  return count;
}

}  // namespace analysis
