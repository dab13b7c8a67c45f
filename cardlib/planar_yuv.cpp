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

namespace {

// One chroma plane of a picture whose chroma videoconvert upsamples: across first, each row on
// its own, then down between two rows; every filter rounds to a byte (video-chroma.c).
class LinearChroma {
 public:
  LinearChroma(const YuvPlanes& p, const std::uint8_t* plane, int row) : p_(p), plane_(plane) {
    const int last = (p.height - 1) >> p.v_shift;
    if (p.v_shift == 0 || p.v_cosited || row == 0) {
      // One row: cosited down (which videoconvert leaves as it is), or the first row.
      first_ = second_ = row >> p.v_shift;
      weight_ = 0;
    } else if (row & 1) {
      // Between its own sample row and the next, nearer its own; the last row's next is itself.
      first_ = row >> 1;
      second_ = std::min(first_ + 1, last);
      weight_ = 1;
    } else {
      first_ = (row >> 1) - 1;
      second_ = row >> 1;
      weight_ = 3;
    }
  }

  std::uint8_t At(int x) const {
    const int a = Across(first_, x);
    if (first_ == second_) return static_cast<std::uint8_t>(a);
    const int b = Across(second_, x);
    return static_cast<std::uint8_t>(weight_ == 1 ? (3 * a + b + 2) >> 2 : (a + 3 * b + 2) >> 2);
  }

 private:
  int Sample(int chroma_row, int k) const {
    return plane_[static_cast<std::ptrdiff_t>(chroma_row) * p_.chroma_stride +
                  static_cast<std::ptrdiff_t>(k) * p_.chroma_step];
  }
  int Across(int chroma_row, int x) const {
    if (p_.h_shift == 0) return Sample(chroma_row, x);
    const int k = x >> 1;
    // The first pixel and an odd last one keep their own sample.
    if (x == 0 || ((x & 1) && x == p_.width - 1)) return Sample(chroma_row, k);
    if (p_.h_cosited)
      return (x & 1) ? (Sample(chroma_row, k) + Sample(chroma_row, k + 1) + 1) >> 1
                     : Sample(chroma_row, k);
    return (x & 1) ? (3 * Sample(chroma_row, k) + Sample(chroma_row, k + 1) + 2) >> 2
                   : (Sample(chroma_row, k - 1) + 3 * Sample(chroma_row, k) + 2) >> 2;
  }

  const YuvPlanes& p_;
  const std::uint8_t* plane_;
  int first_ = 0, second_ = 0, weight_ = 0;
};

}  // namespace

void RowYuvToBgrx(const std::uint8_t* luma, int stride, const YuvPlanes& planes, int row,
                  const std::vector<int>& columns, std::uint8_t* out) {
  const std::uint8_t* y_row = luma + static_cast<std::ptrdiff_t>(row) * stride;
  const int step = planes.luma_step;
  if (planes.fill == ChromaFill::kLinear) {
    const LinearChroma u(planes, planes.u, row), v(planes, planes.v, row);
    for (const int x : columns) {
      YuvToBgrx(y_row[static_cast<std::ptrdiff_t>(x) * step], u.At(x), v.At(x), planes.matrix, out);
      out += 4;
    }
    return;
  }
  const std::ptrdiff_t chroma_offset =
      static_cast<std::ptrdiff_t>(row >> planes.v_shift) * planes.chroma_stride;
  const std::uint8_t* u_row = planes.u + chroma_offset;
  const std::uint8_t* v_row = planes.v + chroma_offset;
  const int h_shift = planes.h_shift;
  const int chroma_step = planes.chroma_step;
  for (const int x : columns) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(x >> h_shift) * chroma_step;
    YuvToBgrx(y_row[static_cast<std::ptrdiff_t>(x) * step], u_row[at], v_row[at], planes.matrix,
              out);
    out += 4;
  }
}

}  // namespace cardlib
