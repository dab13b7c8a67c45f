#pragma once
// Small media made by the tests themselves: a scratch directory, a short video file, and reading
// pixels back out of a frame buffer. Still pictures come from test_image.h.
#include <cstdint>
#include <string>
#include <vector>

#include "test_image.h"

namespace cardlib_test {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using test_image::Rgb;

// A short MJPEG AVI of `frames` frames of a moving test pattern, made with GStreamer.
void WriteVideo(const std::string& path, int frames);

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
