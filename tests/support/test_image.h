#pragma once
// Still pictures that tests write as video sources: made in memory, then written in the format
// that the file name's extension names (.png, .jpg, ...).
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>

#include <array>
#include <string>

namespace test_image {

using Rgb = std::array<int, 3>;  // red, green, blue

inline QColor ToColour(Rgb c) {
  return QColor(c[0], c[1], c[2]);
}

inline QImage Solid(int width, int height, Rgb colour) {
  QImage image(width, height, QImage::Format_RGB888);
  image.fill(ToColour(colour));
  return image;
}

// One pixel of kMarkColour in the red quadrant: it shows a picture turned upside down, mirrored
// or shifted by a pixel, which the quadrants alone would not.
inline constexpr int kMarkX = 10;
inline constexpr int kMarkY = 20;
inline constexpr Rgb kMarkColour = {17, 34, 51};

// The colour of Quadrants(width, height) at (x, y), y from the top.
inline Rgb QuadrantColour(int x, int y, int width, int height) {
  if (x == kMarkX && y == kMarkY) return kMarkColour;
  const bool right = x >= width / 2;
  const bool bottom = y >= height / 2;
  if (!bottom) return right ? Rgb{0, 255, 0} : Rgb{255, 0, 0};
  return right ? Rgb{255, 255, 255} : Rgb{0, 0, 255};
}

// Red (top left), green (top right), blue (bottom left) and white (bottom right), with the mark.
inline QImage Quadrants(int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixelColor(x, y, ToColour(QuadrantColour(x, y, width, height)));
  return image;
}

// How far the dark pixels of DarkPixels stay from every edge: the station's framing shifts the
// picture by less, so no dark pixel is lost or repeated at an edge.
inline constexpr int kDarkMargin = 20;

// A `bright` picture with `dark` black pixels, filling the inner region row by row from its top
// left. As many as the whole picture (or more) make it all black; more than the inner region
// holds, short of the whole, is a mistake of the test.
inline QImage DarkPixels(int width, int height, int dark, Rgb bright) {
  QImage image = Solid(width, height, bright);
  if (dark >= width * height) {
    image.fill(Qt::black);
    return image;
  }
  const int columns = width - 2 * kDarkMargin;
  EXPECT_LE(dark, columns * (height - 2 * kDarkMargin)) << "more dark pixels than fit inside";
  for (int i = 0; i < dark; ++i)
    image.setPixel(kDarkMargin + i % columns, kDarkMargin + i / columns, qRgb(0, 0, 0));
  return image;
}

// Writes `image` to `path` in the format of its extension; `quality` as QImage::save takes it
// (-1: the format's default; 100 keeps a JPEG's pixels closest). Callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
inline void Write(const QImage& image, const std::string& path, int quality = -1) {
  ASSERT_TRUE(image.save(QString::fromStdString(path), nullptr, quality))
      << "cannot write " << path;
}

}  // namespace test_image
