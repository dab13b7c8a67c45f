#include "platform/dib.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/qt_surface.h"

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

// Straight into an image that keeps what was drawn: one pass, no intermediate image.
void CopyIntoImage(QImage& target, int x, int y, const QRect& visible, const std::uint8_t* bits,
                   const BITMAPINFOHEADER& h, const Layout& layout) {
  const int stride = h.biWidth * layout.bytes_per_pixel;
  for (int row = visible.top(); row <= visible.bottom(); ++row) {
    // Picture row `row` (from the top) is memory row height - 1 - row.
    const std::uint8_t* src = bits + static_cast<std::size_t>(h.biHeight - 1 - row) * stride +
                              static_cast<std::size_t>(visible.left()) * layout.bytes_per_pixel;
    auto* dst = reinterpret_cast<std::uint32_t*>(target.scanLine(y + row)) + x + visible.left();
    const int count = visible.width();
    switch (layout.bytes_per_pixel) {
      case 4:
        for (int i = 0; i < count; ++i, src += 4)
          dst[i] = 0xFF000000u | src[2] << 16 | src[1] << 8 | src[0];
        break;
      case 3: {
        // Blue, green, red in memory is the low three bytes of a little-endian word: one load
        // a pixel. The row's last pixel is put together byte by byte, so that no load reaches
        // past the pixel bytes.
        int i = 0;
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
    CopyIntoImage(target, x, y, onTarget.translated(-x, -y), data, h, layout);
    if (surface->changed) surface->changed(onTarget);
    return onTarget.height();
  }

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
