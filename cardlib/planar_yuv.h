#pragma once
// Pictures in a decoder's own 4:2:0 layout (I420, YV12), turned into BGRx a pixel at a time.
// The arithmetic is the one GStreamer's videoconvert uses for a whole progressive 8-bit frame of
// that layout (a fixed-point matrix, the chroma of the pixel's 2 x 2 block, saturation in signed
// bytes), so converting only the pixels a frame takes gives each of them byte for byte as the
// whole-frame conversion would.
#include <cstdint>
#include <vector>

namespace cardlib {

// The matrix in 8.8 fixed point, as videoconvert rounds it from the source's colorimetry.
struct YuvMatrix {
  std::int16_t luma = 0;     // Y' to all three
  std::int16_t v_red = 0;    // Cr to red
  std::int16_t u_blue = 0;   // Cb to blue
  std::int16_t u_green = 0;  // Cb to green
  std::int16_t v_green = 0;  // Cr to green
  bool operator==(const YuvMatrix&) const = default;
};

// Where the three planes of a 4:2:0 picture are; the luma plane is the frame view's own data.
struct Planes420 {
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int chroma_stride = 0;
  YuvMatrix matrix;
};

// One pixel: blue, green, red and 255 at `bgrx`.
void YuvToBgrx(std::uint8_t y, std::uint8_t u, std::uint8_t v, const YuvMatrix& matrix,
               std::uint8_t* bgrx);

// The given columns of row `row` of a 4:2:0 picture whose luma plane is `luma` (rows `stride`
// bytes apart), as BGRx pixels side by side at `out`.
void Row420ToBgrx(const std::uint8_t* luma, int stride, const Planes420& planes, int row,
                  const std::vector<int>& columns, std::uint8_t* out);

}  // namespace cardlib
