#pragma once
// Device-independent bitmaps: a 40-byte header followed by pixel rows, bottom row first.
#include <cstdint>

#include "platform/graphics.h"

#pragma pack(push, 2)
struct BITMAPINFOHEADER {
  std::uint32_t biSize;
  std::int32_t biWidth;
  std::int32_t biHeight;  // positive: rows bottom-up
  std::uint16_t biPlanes;
  std::uint16_t biBitCount;
  std::uint32_t biCompression;
  std::uint32_t biSizeImage;
  std::int32_t biXPelsPerMeter;
  std::int32_t biYPelsPerMeter;
  std::uint32_t biClrUsed;
  std::uint32_t biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;  // no colour table: only 16, 24 and 32 bits are drawn
};

constexpr std::uint32_t BI_RGB = 0;

// Draws width x height pixels of the bitmap onto the canvas with its top-left corner at (x, y),
// unscaled and clipped to the canvas. Pixels: BI_RGB at 16 bits (5-5-5 little-endian words),
// 24 bits (blue, green, red) or 32 bits (blue, green, red, unused); rows bottom-up and packed,
// a row being exactly biWidth x bytes per pixel long, so nothing past biHeight such rows is read.
// Returns the number of rows drawn; 0 (nothing drawn) for a format it does not draw.
int DrawDIBits(HDC canvas, int x, int y, int width, int height, const void* bits,
               const BITMAPINFO* info);
