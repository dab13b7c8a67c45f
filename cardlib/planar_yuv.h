#pragma once
// Pictures in a decoder's or a card's own YUV layout (planar 4:2:0, 4:2:2 and 4:4:4, NV12,
// packed YUY2 and UYVY), turned into BGRx a pixel at a time. The arithmetic is the one
// GStreamer's videoconvert uses for a whole progressive 8-bit frame of that layout (a fixed-point
// matrix, the chroma of the pixel's 2 x 2 block for I420 and YV12, which have a path of their
// own, and chroma interpolated between its samples as videoconvert upsamples it for the others,
// saturation in signed bytes), so converting only the pixels a frame takes gives each of them
// byte for byte as the whole-frame conversion would.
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

// How the chroma of a pixel is found from the samples around it.
enum class ChromaFill {
  kBlock,   // the sample of the pixel's block, as it is (videoconvert's own I420 and YV12 path)
  kLinear,  // interpolated between neighbouring samples (its general path)
};

// Where the luma and chroma of a picture are; the luma rows are the frame view's own data.
struct YuvPlanes {
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int chroma_stride = 0;  // bytes from one chroma row to the next
  int chroma_step = 1;    // bytes from one chroma sample of a row to the next
  int luma_step = 1;      // bytes from one luma sample to the next (2 in packed 4:2:2)
  int h_shift = 1;        // chroma samples are 1 << h_shift pixels apart across
  int v_shift = 1;        // and 1 << v_shift rows apart down
  ChromaFill fill = ChromaFill::kBlock;
  bool h_cosited = false;  // a chroma sample sits on its first pixel, not between two
  bool v_cosited = false;
  int width = 0;  // the picture's size: interpolation repeats the edge samples
  int height = 0;
  YuvMatrix matrix;
};

// One pixel: blue, green, red and 255 at `bgrx`.
void YuvToBgrx(std::uint8_t y, std::uint8_t u, std::uint8_t v, const YuvMatrix& matrix,
               std::uint8_t* bgrx);

// The given columns of row `row` of a picture whose luma rows start at `luma`, `stride` bytes
// apart, as BGRx pixels side by side at `out`.
void RowYuvToBgrx(const std::uint8_t* luma, int stride, const YuvPlanes& planes, int row,
                  const std::vector<int>& columns, std::uint8_t* out);

}  // namespace cardlib
