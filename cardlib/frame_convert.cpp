#include "cardlib/frame_convert.h"

#include "cardlib/sample_grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define AUTOZOOM_X86 1
#endif

namespace cardlib {
namespace {

int FloorDiv(int a, int b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}
int CeilDiv(int a, int b) {
  return -FloorDiv(-a, b);
}

// Horizontal results keep this many fraction bits; the vertical pass removes them again.
constexpr int kMidBits = kWeightBits - 7;
constexpr int kOutShift = kWeightBits + kMidBits;

int Quantize5(int v) {
  return (v * 31 + 127) / 255;
}
int Expand5(int q) {
  return (q * 255 + 15) / 31;
}

#ifdef AUTOZOOM_X86
// Sixteen BGRx pixels to 48 bytes of BGR a step: a shuffle drops the fourth byte of each pixel,
// and the four 12-byte pieces are joined into three registers.
__attribute__((target("ssse3"))) int BgrxToBgrSsse3(const std::uint8_t* src, std::uint8_t* out,
                                                    int count) {
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int x = 0;
  for (; x + 16 <= count; x += 16, src += 64, out += 48) {
    const auto* in = reinterpret_cast<const __m128i*>(src);
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(in), pack);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), pack);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), pack);
    const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), pack);
    auto* to = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(to, _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(to + 1, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(to + 2, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  return x;
}

// Every second BGRx pixel to BGR, four a step: the two kept pixels of each 16 bytes are packed
// to six bytes and the halves joined. A store writes 16 bytes for the 12 it makes, so it stops
// while 16 bytes are still the row's; the next step overwrites the extra four.
__attribute__((target("ssse3"))) int HalfBgrxToBgrSsse3(const std::uint8_t* src, std::uint8_t* out,
                                                        int count) {
  const __m128i low = _mm_setr_epi8(0, 1, 2, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i high = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0, 1, 2, 8, 9, 10, -1, -1, -1, -1);
  int x = 0;
  for (; x + 6 <= count; x += 4, src += 32, out += 12) {
    const auto* in = reinterpret_cast<const __m128i*>(src);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(in), low),
                                  _mm_shuffle_epi8(_mm_loadu_si128(in + 1), high)));
  }
  return x;
}

const bool kHaveSsse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3") != 0);
#endif

// A row of every `stride`-th source pixel (1 or 2) into the frame buffer's byte order.
void PackSpan(const std::uint8_t* src, PixelOrder order, int stride, std::uint8_t* out,
              int out_step, int count) {
  const int step = order == PixelOrder::kBGRx ? 4 : 3;
  const std::ptrdiff_t pitch = static_cast<std::ptrdiff_t>(step) * stride;
  int x = 0;
  if (order == PixelOrder::kBGRx && out_step == 3) {
#ifdef AUTOZOOM_X86
    if (kHaveSsse3)
      x = stride == 1 ? BgrxToBgrSsse3(src, out, count) : HalfBgrxToBgrSsse3(src, out, count);
#endif
    // A word a pixel; its fourth byte lands where the next pixel's first goes, so the last pixel
    // is done byte by byte, and nothing past the row is written.
    for (; x + 1 < count; ++x) std::memcpy(out + 3 * x, src + pitch * x, 4);
  }
  const int r_at = order == PixelOrder::kBGRx ? 2 : 0;
  const int b_at = 2 - r_at;
  for (; x < count; ++x) {
    const std::uint8_t* p = src + pitch * x;
    std::uint8_t* o = out + static_cast<std::ptrdiff_t>(x) * out_step;
    o[0] = p[b_at];
    o[1] = p[1];
    o[2] = p[r_at];
    if (out_step == 4) o[3] = 0;
  }
}

// Keeps every tap inside the source's `count` samples, repeating the edge sample.
void ClampTaps(AxisTaps& axis, int count) {
  for (int& index : axis.index) index = std::clamp(index, 0, std::max(count - 1, 0));
}

}  // namespace

void FrameConverter::Prepare(const Geometry& g, const SampleGrid* grid) {
  geometry_ = g;
  const int source_width = g.src_width;
  const int source_height = g.src_height;

  std::array<int, 4> rect = g.rect;
  if (rect == std::array<int, 4>{0, 0, 0, 0}) rect = {0, 0, source_width, source_height};
  const int x0 = rect[0] + g.framing_h;
  const int window_width = rect[2] - rect[0];
  const int y0 = rect[1] + g.framing_v;
  const int window_height = rect[3] - rect[1];

  // Auto: a picture at most half as high as the window needs only one field, and one field
  // shows no combing on moving interlaced video.
  field_mode_ = g.mode == CaptureMode::kField ||
                (g.mode == CaptureMode::kAuto && g.adapt && g.height * 2 <= window_height);

  // Only what lies outside the window is blank. Where the framing moves the window past the
  // source's edge, the edge is repeated instead: a shifted picture gains no dark border, which
  // would count as dark pixels.
  const int h_start = g.adapt ? x0 : x0 + FloorDiv(window_width - g.width, 2);
  const int h_length = g.adapt ? window_width : g.width;
  horizontal_ = BuildAxisTaps(g.width, h_start, h_length, x0, x0 + window_width, g.filter);
  ClampTaps(horizontal_, g.src_width);
  // A sampled picture: source columns become the frame's own, and a missing one is a miss.
  covered_ = true;
  if (grid != nullptr) {
    for (int x = 0; x < g.width; ++x) {
      if (horizontal_.blank[static_cast<std::size_t>(x)]) continue;
      for (int t = 0; t < horizontal_.taps; ++t) {
        int& index = horizontal_.index[static_cast<std::size_t>(x) * horizontal_.taps + t];
        index = grid->column_slot[static_cast<std::size_t>(index)];
        if (index < 0) covered_ = false, index = 0;
      }
    }
  }
  h_run_start_ = horizontal_.index.empty() ? 0 : horizontal_.index[0];
  h_run_count_ = 0;
  h_run_stride_ = 1;
  if (horizontal_.taps == 1) {
    if (g.width > 1 && horizontal_.index[1] == h_run_start_ + 2) h_run_stride_ = 2;
    while (h_run_count_ < g.width && !horizontal_.blank[static_cast<std::size_t>(h_run_count_)] &&
           horizontal_.index[static_cast<std::size_t>(h_run_count_)] ==
               h_run_start_ + h_run_stride_ * h_run_count_)
      ++h_run_count_;
  }

  // Vertically the filter works on lines: source rows in frame mode, the rows of one field in
  // field mode.
  int first_line = y0, end_line = y0 + window_height, line_count = g.src_height;
  if (field_mode_) {
    first_line = CeilDiv(y0 - g.field, 2);
    end_line = CeilDiv(y0 + window_height - g.field, 2);
    line_count = (g.src_height - g.field + 1) / 2;
  }
  const int lines = end_line - first_line;
  const int v_start = g.adapt ? first_line : first_line + FloorDiv(lines - g.height, 2);
  const int v_length = g.adapt ? lines : g.height;
  vertical_ = BuildAxisTaps(g.height, v_start, v_length, first_line, end_line, g.filter);
  ClampTaps(vertical_, line_count);
  if (grid != nullptr)
    for (int y = 0; y < g.height; ++y) {
      if (vertical_.blank[static_cast<std::size_t>(y)]) continue;
      for (int t = 0; t < vertical_.taps; ++t)
        if (grid->row_slot[static_cast<std::size_t>(
                SourceRow(vertical_.index[static_cast<std::size_t>(y) * vertical_.taps + t]))] < 0)
          covered_ = false;
    }

  const std::size_t capacity = static_cast<std::size_t>(vertical_.taps) + 1;
  line_cache_.assign(capacity * static_cast<std::size_t>(g.width) * 3, 0);
  cached_line_.assign(capacity, -1);
  line_rows_.assign(capacity, nullptr);
  rgb_row_.assign(static_cast<std::size_t>(g.width) * 3, 0);
}

int FrameConverter::MemoryRow(int line) const {
  const int row = SourceRow(line);
  return grid_ ? grid_->row_slot[static_cast<std::size_t>(row)] : row;
}

int FrameConverter::SourceRow(int line) const {
  if (field_mode_) return line * 2 + geometry_.field;
  if (geometry_.swap_fields) {
    const int swapped = line ^ 1;
    if (swapped < geometry_.src_height) return swapped;
  }
  return line;
}

const std::int32_t* FrameConverter::HorizontalRow(const FrameView& src, int line) {
  const std::size_t slot = static_cast<std::size_t>(line) % cached_line_.size();
  const std::size_t width = static_cast<std::size_t>(geometry_.width);
  std::int32_t* out = &line_cache_[slot * width * 3];
  if (cached_line_[slot] == line) return out;
  cached_line_[slot] = line;

  const std::uint8_t* row = src.data + static_cast<std::size_t>(MemoryRow(line)) * src.stride;
  const int step = src.order == PixelOrder::kBGRx ? 4 : 3;
  const int r_at = src.order == PixelOrder::kBGRx ? 2 : 0;
  const int b_at = 2 - r_at;
  const int taps = horizontal_.taps;
  for (std::size_t x = 0; x < width; ++x, out += 3) {
    if (horizontal_.blank[x]) {
      out[0] = out[1] = out[2] = 0;
      continue;
    }
    const int* index = &horizontal_.index[x * taps];
    const std::int16_t* weight = &horizontal_.weight[x * taps];
    std::int32_t r = 0, g = 0, b = 0;
    for (int t = 0; t < taps; ++t) {
      const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(index[t]) * step;
      r += weight[t] * p[r_at];
      g += weight[t] * p[1];
      b += weight[t] * p[b_at];
    }
    constexpr int kRound = 1 << (kWeightBits - kMidBits - 1);
    out[0] = (r + kRound) >> (kWeightBits - kMidBits);
    out[1] = (g + kRound) >> (kWeightBits - kMidBits);
    out[2] = (b + kRound) >> (kWeightBits - kMidBits);
  }
  return &line_cache_[slot * width * 3];
}

void FrameConverter::PackRow(const std::uint8_t* rgb, const ConvertSettings& s, std::uint8_t* out) {
  const int width = s.width;
  if (s.bytes_per_pixel == 3 || s.bytes_per_pixel == 4) {
    const int step = s.bytes_per_pixel;
    for (int x = 0; x < width; ++x, rgb += 3, out += step) {
      out[0] = rgb[2];
      out[1] = rgb[1];
      out[2] = rgb[0];
      if (step == 4) out[3] = 0;
    }
    return;
  }
  // 16 bits: x RRRRR GGGGG BBBBB, little-endian.
  if (!s.dither) {
    for (int x = 0; x < width; ++x, rgb += 3, out += 2) {
      const int word = Quantize5(rgb[0]) << 10 | Quantize5(rgb[1]) << 5 | Quantize5(rgb[2]);
      out[0] = static_cast<std::uint8_t>(word & 0xff);
      out[1] = static_cast<std::uint8_t>(word >> 8);
    }
    return;
  }
  // Floyd-Steinberg; errors are kept in sixteenths. Index (x + 1) * 3 + channel leaves room for
  // the neighbours left and right of the row.
  std::fill(error_next_.begin(), error_next_.end(), 0);
  for (int x = 0; x < width; ++x, rgb += 3, out += 2) {
    int q[3];
    for (int c = 0; c < 3; ++c) {
      const std::size_t at = static_cast<std::size_t>(x + 1) * 3 + c;
      const int v = std::clamp(rgb[c] + ((error_now_[at] + 8) >> 4), 0, 255);
      q[c] = Quantize5(v);
      const int e = v - Expand5(q[c]);
      error_now_[at + 3] += e * 7;
      error_next_[at - 3] += e * 3;
      error_next_[at] += e * 5;
      error_next_[at + 3] += e;
    }
    const int word = q[0] << 10 | q[1] << 5 | q[2];
    out[0] = static_cast<std::uint8_t>(word & 0xff);
    out[1] = static_cast<std::uint8_t>(word >> 8);
  }
  std::swap(error_now_, error_next_);
}

// One source pixel per output pixel, no colour work: straight from the source into the frame
// buffer's byte order, without the filter's intermediate rows.
void FrameConverter::CopyNearest(const FrameView& src, const ConvertSettings& s,
                                 std::uint8_t* dst) {
  const std::size_t row_bytes = static_cast<std::size_t>(s.width) * s.bytes_per_pixel;
  const int step = src.order == PixelOrder::kBGRx ? 4 : 3;
  const int r_at = src.order == PixelOrder::kBGRx ? 2 : 0;
  const int b_at = 2 - r_at;
  const int out_step = s.bytes_per_pixel;
  for (int y = 0; y < s.height; ++y) {
    const int memory_row = s.bottom_up ? s.height - 1 - y : y;
    std::uint8_t* out = dst + static_cast<std::size_t>(memory_row) * row_bytes;
    if (vertical_.blank[static_cast<std::size_t>(y)]) {
      std::memset(out, 0, row_bytes);
      continue;
    }
    const std::uint8_t* row =
        src.data +
        static_cast<std::size_t>(MemoryRow(vertical_.index[static_cast<std::size_t>(y)])) *
            src.stride;
    PackSpan(row + static_cast<std::ptrdiff_t>(h_run_start_) * step, src.order, h_run_stride_, out,
             out_step, h_run_count_);
    out += static_cast<std::ptrdiff_t>(h_run_count_) * out_step;
    for (int x = h_run_count_; x < s.width; ++x, out += out_step) {
      if (horizontal_.blank[static_cast<std::size_t>(x)]) {
        std::memset(out, 0, static_cast<std::size_t>(out_step));
        continue;
      }
      const std::uint8_t* p =
          row + static_cast<std::ptrdiff_t>(horizontal_.index[static_cast<std::size_t>(x)]) * step;
      out[0] = p[b_at];
      out[1] = p[1];
      out[2] = p[r_at];
      if (out_step == 4) out[3] = 0;
    }
  }
}

FrameConverter::Geometry FrameConverter::GeometryOf(int source_width, int source_height,
                                                    std::uint64_t grid_id,
                                                    const ConvertSettings& s) {
  return Geometry{source_width, source_height, grid_id,     s.width, s.height,
                  s.rect,       s.framing_h,   s.framing_v, s.adapt, s.mode,
                  s.field,      s.swap_fields, s.filter};
}

FrameView FrameConverter::SampleYuv(const FrameView& src, const ConvertSettings& s) {
  const Geometry geometry = GeometryOf(src.width, src.height, 0, s);
  if (!yuv_grid_ || !(geometry == yuv_geometry_)) {
    std::vector<int> columns, rows;
    NeededPixels(s, src.width, src.height, &columns, &rows);
    yuv_grid_ = MakeGrid(src.width, src.height, std::move(columns), std::move(rows));
    yuv_geometry_ = geometry;
    yuv_pixels_.resize(yuv_grid_->columns.size() * yuv_grid_->rows.size() * 4);
  }
  const int kept_width = static_cast<int>(yuv_grid_->columns.size());
  const std::size_t kept_stride = static_cast<std::size_t>(kept_width) * 4;
  std::uint8_t* out = yuv_pixels_.data();
  for (const int row : yuv_grid_->rows) {
    RowYuvToBgrx(src.data, src.stride, src.planes, row, yuv_grid_->columns, out);
    out += kept_stride;
  }
  FrameView sampled{yuv_pixels_.data(), kept_width, static_cast<int>(yuv_grid_->rows.size()),
                    static_cast<int>(kept_stride), PixelOrder::kBGRx};
  sampled.grid = yuv_grid_.get();
  return sampled;
}

bool FrameConverter::Convert(const FrameView& src, const ConvertSettings& s, std::uint8_t* dst) {
  const std::size_t row_bytes = static_cast<std::size_t>(s.width) * s.bytes_per_pixel;
  const int pixel_bytes = src.order == PixelOrder::kBGRx  ? 4
                          : src.order == PixelOrder::kRGB ? 3
                                                          : 1;
  if (src.data == nullptr || src.width <= 0 || src.height <= 0 ||
      src.stride < src.width * pixel_bytes ||
      (src.order == PixelOrder::kYuv && (src.planes.u == nullptr || src.planes.v == nullptr))) {
    std::memset(dst, 0, row_bytes * static_cast<std::size_t>(s.height));
    return true;
  }
  // Only the pixels the frame takes are turned into RGB; the rest of the road is a sampled
  // picture's.
  if (src.order == PixelOrder::kYuv) return Convert(SampleYuv(src, s), s, dst);
  const Geometry geometry =
      GeometryOf(src.SourceWidth(), src.SourceHeight(), src.grid ? src.grid->id : 0, s);
  grid_ = src.grid;
  if (!(geometry == geometry_)) Prepare(geometry, src.grid);
  if (!covered_) return false;
  std::fill(cached_line_.begin(), cached_line_.end(), -1);  // a new frame: new lines
  if (s.bytes_per_pixel == 2 && s.dither) {
    error_now_.assign(static_cast<std::size_t>(s.width + 2) * 3, 0);
    error_next_.assign(error_now_.size(), 0);
  }
  std::optional<ColourBalance> balance;
  if (!s.bchs.Neutral()) balance.emplace(s.bchs);
  if (!balance && horizontal_.taps == 1 && vertical_.taps == 1 &&
      (s.bytes_per_pixel == 3 || s.bytes_per_pixel == 4)) {
    CopyNearest(src, s, dst);
    return true;
  }

  const int taps = vertical_.taps;
  const std::size_t samples = static_cast<std::size_t>(s.width) * 3;
  for (int y = 0; y < s.height; ++y) {
    std::uint8_t* rgb = rgb_row_.data();
    if (vertical_.blank[static_cast<std::size_t>(y)]) {
      std::fill(rgb_row_.begin(), rgb_row_.end(), 0);
    } else if (taps == 1) {
      const std::int32_t* line = HorizontalRow(src, vertical_.index[static_cast<std::size_t>(y)]);
      constexpr int kRound = 1 << (kMidBits - 1);
      for (std::size_t i = 0; i < samples; ++i)
        rgb[i] = static_cast<std::uint8_t>(std::clamp((line[i] + kRound) >> kMidBits, 0, 255));
    } else {
      const int* index = &vertical_.index[static_cast<std::size_t>(y) * taps];
      const std::int16_t* weight = &vertical_.weight[static_cast<std::size_t>(y) * taps];
      // The lines one output row needs are consecutive, so they all fit in the cache at once.
      for (int t = 0; t < taps; ++t)
        line_rows_[static_cast<std::size_t>(t)] = HorizontalRow(src, index[t]);
      for (std::size_t i = 0; i < samples; ++i) {
        std::int64_t acc = 0;
        for (int t = 0; t < taps; ++t)
          acc += static_cast<std::int64_t>(weight[t]) * line_rows_[static_cast<std::size_t>(t)][i];
        const std::int64_t v = (acc + (std::int64_t{1} << (kOutShift - 1))) >> kOutShift;
        rgb[i] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
      }
    }
    if (balance) balance->Apply(rgb, s.width);
    const int memory_row = s.bottom_up ? s.height - 1 - y : y;
    PackRow(rgb, s, dst + static_cast<std::size_t>(memory_row) * row_bytes);
  }
  return true;
}

void FrameConverter::NeededPixels(const ConvertSettings& s, int source_width, int source_height,
                                  std::vector<int>* columns, std::vector<int>* rows) {
  FrameConverter converter;
  converter.Prepare(GeometryOf(source_width, source_height, 0, s), nullptr);
  std::vector<char> column_taken(static_cast<std::size_t>(std::max(source_width, 1)), 0);
  std::vector<char> row_taken(static_cast<std::size_t>(std::max(source_height, 1)), 0);
  const AxisTaps& h = converter.horizontal_;
  const AxisTaps& v = converter.vertical_;
  for (std::size_t x = 0; x < h.blank.size(); ++x)
    if (!h.blank[x])
      for (int t = 0; t < h.taps; ++t)
        column_taken[static_cast<std::size_t>(h.index[x * h.taps + t])] = 1;
  for (std::size_t y = 0; y < v.blank.size(); ++y)
    if (!v.blank[y])
      for (int t = 0; t < v.taps; ++t)
        row_taken[static_cast<std::size_t>(converter.SourceRow(v.index[y * v.taps + t]))] = 1;
  // Nothing taken at all (a window beside the source): one pixel stands for the picture.
  column_taken[0] = column_taken[0] ||
                    std::find(column_taken.begin(), column_taken.end(), 1) == column_taken.end();
  row_taken[0] =
      row_taken[0] || std::find(row_taken.begin(), row_taken.end(), 1) == row_taken.end();
  columns->clear();
  rows->clear();
  for (std::size_t x = 0; x < column_taken.size(); ++x)
    if (column_taken[x]) columns->push_back(static_cast<int>(x));
  for (std::size_t y = 0; y < row_taken.size(); ++y)
    if (row_taken[y]) rows->push_back(static_cast<int>(y));
}

}  // namespace cardlib
