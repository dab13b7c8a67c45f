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
  // The source's own size when the pipeline brought the frame down to this one on its way;
  // 0 x 0 when the frame has the source's size. Windows and framing are in source pixels.
  int source_width = 0;
  int source_height = 0;
  bool interlaced = false;  // its rows are two fields, woven
};

struct Frame {
  FrameView view;
  std::shared_ptr<void> keep_alive;
};

using FramePtr = std::shared_ptr<const Frame>;

}  // namespace cardlib
