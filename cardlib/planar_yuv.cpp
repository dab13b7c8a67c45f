#include "cardlib/planar_yuv.h"

#include <algorithm>

namespace cardlib {
namespace {

// A sample less 128 as a signed byte, spread to both bytes of a 16-bit word: Y' and the chroma
// enter the matrix as fractions of 1 in 16-bit fixed point.
int Spread(std::uint8_t sample) {
  const auto centred = static_cast<std::uint8_t>(sample - 128);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(centred << 8 | centred));
}

// The high half of a signed 16 x 16-bit product.
int HighProduct(int a, int b) {
  return (a * b) >> 16;
}

// Sums wrap at 16 bits, and the result is saturated to a signed byte and moved back by 128.
std::uint8_t Channel(int sum) {
  const int wrapped = static_cast<std::int16_t>(static_cast<std::uint16_t>(sum & 0xffff));
  return static_cast<std::uint8_t>(std::clamp(wrapped, -128, 127) + 128);
}

}  // namespace

void YuvToBgrx(std::uint8_t y, std::uint8_t u, std::uint8_t v, const YuvMatrix& m,
               std::uint8_t* bgrx) {
  const int wy = HighProduct(Spread(y), m.luma);
  const int wu = Spread(u);
  const int wv = Spread(v);
  const int red = static_cast<std::int16_t>(wy + HighProduct(wv, m.v_red));
  const int blue = static_cast<std::int16_t>(wy + HighProduct(wu, m.u_blue));
  const int green = static_cast<std::int16_t>(
      static_cast<std::int16_t>(wy + HighProduct(wu, m.u_green)) + HighProduct(wv, m.v_green));
  bgrx[0] = Channel(blue);
  bgrx[1] = Channel(green);
  bgrx[2] = Channel(red);
  bgrx[3] = 255;
}

void Row420ToBgrx(const std::uint8_t* luma, int stride, const Planes420& planes, int row,
                  const std::vector<int>& columns, std::uint8_t* out) {
  const std::uint8_t* y_row = luma + static_cast<std::ptrdiff_t>(row) * stride;
  const std::ptrdiff_t chroma_offset = static_cast<std::ptrdiff_t>(row >> 1) * planes.chroma_stride;
  const std::uint8_t* u_row = planes.u + chroma_offset;
  const std::uint8_t* v_row = planes.v + chroma_offset;
  for (const int x : columns) {
    YuvToBgrx(y_row[x], u_row[x >> 1], v_row[x >> 1], planes.matrix, out);
    out += 4;
  }
}

}  // namespace cardlib
