#pragma once
// Small media made by the tests themselves: a scratch directory, a short video file, and reading
// pixels back out of a frame buffer. Still pictures come from test_image.h.
#include <cstdint>
#include <string>
#include <vector>

#include <QImage>

#include "support/test_image.h"

namespace cardlib_test {

// A fresh directory in the test's own folder (removed with it when the test passes).
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using test_image::Rgb;

// A short MJPEG AVI of `frames` frames of a moving test pattern, made with GStreamer.
void WriteVideo(const std::string& path, int frames);

// Runs a fixed GStreamer description to its end. Its element "src" (a filesrc), when it has
// one, reads `from`; its element "sink" (a filesink) writes `to`. Paths go in by property,
// never into the text. Callers wrap it in ASSERT_NO_FATAL_FAILURE.
void Encode(const std::string& description, const std::string& from, const std::string& to);

// A GIF of `pictures` (grey levels, from their red channel), each shown for its delay in
// `delays` (hundredths of a second; 1/10 s where none is given); more than one makes it
// animated. Written here because GStreamer's plug-in sets have no GIF encoder.
void WriteGif(const std::string& path, const std::vector<QImage>& pictures,
              const std::vector<int>& delays = {});

// How a four-colour JPEG is stored.
enum class CmykLayout {
  kAdobe,            // CMYK with Adobe's marker and inverted ink values, as photo editors write
  kAdobeSubsampled,  // the same with cyan and black at twice the resolution across
  kYcck,             // Adobe's YCCK: the colour channels as YCbCr, black apart
  kPlain,            // CMYK without Adobe's marker: ink values as they are
};

// A four-colour JPEG, as print workflows write them: black ink alone, as much as `picture` is
// dark in its red channel. GStreamer's encoders write no CMYK.
void WriteCmykJpeg(const std::string& path, const QImage& picture,
                   CmykLayout layout = CmykLayout::kAdobe);

// The pixel at (x, y), y from the top, of a frame buffer at 24 or 32 bits.
Rgb PixelAt(const std::vector<std::uint8_t>& buffer, int width, int height, int bytes_per_pixel,
            bool bottom_up, int x, int y);

// A frame buffer with guard bytes after it, to catch writes past its end.
class FrameBuffer {
 public:
  FrameBuffer(int width, int height, int bytes_per_pixel);
  std::uint8_t* Bits() { return bytes_.data(); }
  // The pixel bytes alone; fails the test if a guard byte was touched.
  std::vector<std::uint8_t> Pixels() const;
  bool GuardIntact() const;

 private:
  std::size_t size_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace cardlib_test
