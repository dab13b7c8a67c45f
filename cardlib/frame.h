#pragma once
// One decoded source frame as the converter reads it. Immutable once published; whoever made it
// keeps its pixels alive through `keep_alive`.
#include <cstdint>
#include <memory>

namespace cardlib {

enum class PixelOrder {
  kBGRx,  // 4 bytes: blue, green, red, unused (what the pipeline's converter delivers)
  kRGB,   // 3 bytes: red, green, blue (what an in-process renderer draws)
};

struct FrameView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next, rows top-down
  PixelOrder order = PixelOrder::kBGRx;
};

struct Frame {
  FrameView view;
  std::shared_ptr<void> keep_alive;
};

using FramePtr = std::shared_ptr<const Frame>;

}  // namespace cardlib
