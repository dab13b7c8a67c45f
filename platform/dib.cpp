#include "platform/dib.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include <QPaintEngine>
#include <QRegion>
#include <QTransform>

#include "platform/qt_surface.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define AUTOZOOM_X86 1
#endif

namespace {

struct Layout {
  QImage::Format format;
  int bytes_per_pixel;
};

bool LayoutOf(const BITMAPINFOHEADER& h, Layout& layout) {
  if (h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight <= 0) return false;
  switch (h.biBitCount) {
    case 16:
      layout = {QImage::Format_RGB555, 2};
      return true;
    case 24:
      layout = {QImage::Format_BGR888, 3};
      return true;
    case 32:
      layout = {QImage::Format_RGB32, 4};
      return true;
    default:
      return false;
  }
}

inline std::uint32_t Rgb32From555(std::uint16_t v) {
  const std::uint32_t r = (v >> 10) & 0x1F, g = (v >> 5) & 0x1F, b = v & 0x1F;
  return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

#ifdef AUTOZOOM_X86
// Four pixels a step: one shuffle spreads 12 bytes over four words, one OR sets their alpha.
// A load takes 16 bytes for the 12 it uses, so it stops while 16 bytes are still the row's.
__attribute__((target("ssse3"))) int Bgr24ToRgb32Ssse3(const std::uint8_t* src, std::uint32_t* dst,
                                                       int count) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int i = 0;
  for (; i + 6 <= count; i += 4) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_or_si128(_mm_shuffle_epi8(bytes, spread), alpha));
  }
  return i;
}

const bool kHaveSsse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3") != 0);
#endif

// The pixels it did of a 24-bit row (from the start); the caller does the rest.
inline int Bgr24ToRgb32Wide([[maybe_unused]] const std::uint8_t* src,
                            [[maybe_unused]] std::uint32_t* dst, [[maybe_unused]] int count) {
#ifdef AUTOZOOM_X86
  if (kHaveSsse3) return Bgr24ToRgb32Ssse3(src, dst, count);
#endif
  return 0;
}

// One row of `count` pixels spread into 32-bit words.
void SpreadRow(const std::uint8_t* src, std::uint32_t* dst, int count, const Layout& layout) {
  switch (layout.bytes_per_pixel) {
    case 4:
      for (int i = 0; i < count; ++i, src += 4)
        dst[i] = 0xFF000000u | src[2] << 16 | src[1] << 8 | src[0];
      break;
    case 3: {
      // Blue, green, red in memory is the low three bytes of a little-endian word: one load
      // a pixel. The row's last pixel is put together byte by byte, so that no load reaches
      // past the pixel bytes.
      int i = Bgr24ToRgb32Wide(src, dst, count);
      src += 3 * i;
      for (; std::endian::native == std::endian::little && i + 1 < count; ++i, src += 3) {
        std::uint32_t word;
        std::memcpy(&word, src, sizeof word);
        dst[i] = 0xFF000000u | (word & 0x00FFFFFFu);
      }
      for (; i < count; ++i, src += 3) dst[i] = 0xFF000000u | src[2] << 16 | src[1] << 8 | src[0];
      break;
    }
    default:
      for (int i = 0; i < count; ++i, src += 2)
        dst[i] = Rgb32From555(static_cast<std::uint16_t>(src[0] | src[1] << 8));
      break;
  }
}

// 32-bit pixel rows: where the first one starts and how far apart they are.
struct Rows {
  std::uint8_t* first;
  qsizetype bytes_per_line;
};

// Where picture row `row` (from the top) and column `column` start in the bottom-up pixel bytes.
const std::uint8_t* SourceAt(const std::uint8_t* bits, const BITMAPINFOHEADER& h,
                             const Layout& layout, int row, int column) {
  const int stride = h.biWidth * layout.bytes_per_pixel;
  return bits + static_cast<std::size_t>(h.biHeight - 1 - row) * stride +
         static_cast<std::size_t>(column) * layout.bytes_per_pixel;
}

// Straight into 32-bit rows: one pass, no intermediate image.
void CopyIntoRows(const Rows& target, int x, int y, const QRect& visible, const std::uint8_t* bits,
                  const BITMAPINFOHEADER& h, const Layout& layout) {
  for (int row = visible.top(); row <= visible.bottom(); ++row) {
    auto* dst = reinterpret_cast<std::uint32_t*>(target.first + (y + row) * target.bytes_per_line) +
                x + visible.left();
    SpreadRow(SourceAt(bits, h, layout, row, visible.left()), dst, visible.width(), layout);
  }
}

// Into an image that keeps what it shows: a row that comes out as the image holds it already is
// not written. The rows that changed, in the image's coordinates (empty when none did): only
// those need showing again, so a still, or a scene that does not move, asks for no repaint.
QRect CopyChangedIntoImage(QImage& target, int x, int y, const QRect& visible,
                           const std::uint8_t* bits, const BITMAPINFOHEADER& h,
                           const Layout& layout) {
  thread_local std::vector<std::uint32_t> spread;
  spread.resize(static_cast<std::size_t>(visible.width()));
  const std::size_t row_bytes = spread.size() * sizeof(std::uint32_t);
  int first = -1, last = -1;
  for (int row = visible.top(); row <= visible.bottom(); ++row) {
    SpreadRow(SourceAt(bits, h, layout, row, visible.left()), spread.data(), visible.width(),
              layout);
    auto* dst = reinterpret_cast<std::uint32_t*>(target.scanLine(y + row)) + x + visible.left();
    if (std::memcmp(dst, spread.data(), row_bytes) == 0) continue;
    std::memcpy(dst, spread.data(), row_bytes);
    if (first < 0) first = row;
    last = row;
  }
  if (first < 0) return {};
  return QRect(x + visible.left(), y + first, visible.width(), last - first + 1);
}

void CopyIntoImage(QImage& target, int x, int y, const QRect& visible, const std::uint8_t* bits,
                   const BITMAPINFOHEADER& h, const Layout& layout) {
  CopyIntoRows({target.bits(), target.bytesPerLine()}, x, y, visible, bits, h, layout);
}

bool Is32Bit(QImage::Format format) {
  return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32_Premultiplied ||
         format == QImage::Format_ARGB32;
}

// A control painting itself on the raster engine paints into a plain 32-bit image (the window's
// backing store): the rows are spread straight into it, inside the area being painted, instead
// of into a scratch image that is then blitted there, a second pass over every pixel. False
// (nothing drawn) where the painter is anything else: scaled, clipped, translucent, another
// device or format.
bool SpreadIntoDevice(QPainter& painter, int x, int y, const QRect& picture,
                      const std::uint8_t* bits, const BITMAPINFOHEADER& h, const Layout& layout) {
  QPaintEngine* engine = painter.paintEngine();
  if (!engine || engine->type() != QPaintEngine::Raster) return false;
  QPaintDevice* device = engine->paintDevice();
  if (!device || device->devType() != QInternal::Image) return false;
  const QImage& image = *static_cast<const QImage*>(device);
  if (!Is32Bit(image.format()) || image.isNull()) return false;
  const QTransform& transform = painter.deviceTransform();
  if (transform.type() > QTransform::TxTranslate || painter.hasClipping() ||
      painter.opacity() != 1.0 || painter.compositionMode() != QPainter::CompositionMode_SourceOver)
    return false;
  const QPoint shift(qRound(transform.dx()), qRound(transform.dy()));
  if (shift.x() != transform.dx() || shift.y() != transform.dy()) return false;
  const QPoint at = QPoint(x, y) + shift;
  // The area being painted (empty: all of the device), in the device's pixels.
  QRegion area = engine->systemClip();
  if (area.isEmpty()) area = image.rect();
  area &= picture.translated(at).intersected(image.rect());
  // The engine paints into the image's own pixels as they were when painting began; so does
  // this (a non-const access could detach the image from them).
  const Rows rows{const_cast<std::uint8_t*>(image.constBits()), image.bytesPerLine()};
  for (const QRect& rect : area)
    CopyIntoRows(rows, at.x(), at.y(), rect.translated(-at), bits, h, layout);
  return true;
}

}  // namespace

int DrawDIBits(HDC canvas, int x, int y, int width, int height, const void* bits,
               const BITMAPINFO* info) {
  if (!canvas || !bits || !info || width <= 0 || height <= 0) return 0;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  Layout layout;
  if (!LayoutOf(h, layout)) return 0;
  TCanvas::Surface* surface = canvas->GetSurface();
  if (!surface) return 0;
  // The part of the picture to draw, in picture coordinates.
  QRect picture(0, 0, std::min(width, h.biWidth), std::min(height, h.biHeight));
  const auto* data = static_cast<const std::uint8_t*>(bits);

  if (!surface->painter) {
    QImage& target = surface->image;
    if (target.isNull()) return 0;
    const QRect onTarget = picture.translated(x, y).intersected(target.rect());
    if (onTarget.isEmpty()) return 0;
    if (target.format() != QImage::Format_RGB32 &&
        target.format() != QImage::Format_ARGB32_Premultiplied)
      target.convertTo(QImage::Format_RGB32);
    const QRect changed =
        CopyChangedIntoImage(target, x, y, onTarget.translated(-x, -y), data, h, layout);
    if (surface->changed && !changed.isEmpty()) surface->changed(changed);
    return onTarget.height();
  }

  if (SpreadIntoDevice(*surface->painter, x, y, picture, data, h, layout)) return picture.height();
  // A control painting itself: turn the rows upright into a scratch image in the painter's own
  // pixel format and blit that. A flipped, converting drawImage costs several times as much.
  // Paints happen on the main thread only, so one scratch image serves them all.
  static QImage scratch;
  if (scratch.width() < picture.width() || scratch.height() < picture.height())
    scratch = QImage(std::max(scratch.width(), picture.width()),
                     std::max(scratch.height(), picture.height()), QImage::Format_RGB32);
  CopyIntoImage(scratch, 0, 0, picture, data, h, layout);
  BlitInBands(*surface->painter, QPoint(x, y), scratch, picture);
  return picture.height();
}
