#pragma once
// One decoded source frame as the converter reads it. Immutable once published; whoever made it
// keeps its pixels alive through `keep_alive`.
#include <cstdint>
#include <memory>
#include <string>

#include "cardlib/planar_yuv.h"

namespace cardlib {

struct SampleGrid;

enum class PixelOrder {
  kBGRx,  // 4 bytes: blue, green, red, unused (what the pipeline's converter delivers; BGRA)
  kRGB,   // 3 bytes: red, green, blue (an in-process renderer's, a picture decoder's)
  // A decoder's or a card's own YUV layout, progressive: `data` and `stride` are the luma
  // rows', and `planes` says where the chroma is and how it becomes RGB.
  kYuv,
};

struct FrameView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next, rows top-down
  PixelOrder order = PixelOrder::kBGRx;
  bool interlaced = false;  // its rows are two fields, woven
  // Set when the frame keeps only some pixels of its source (a picture): `data` holds the kept
  // columns of the kept rows, and the grid says which they are. Windows and framing stay in
  // source pixels.
  const SampleGrid* grid = nullptr;
  YuvPlanes planes;  // kYuv only

  int SourceWidth() const;
  int SourceHeight() const;
};

struct Frame {
  FrameView view;
  std::shared_ptr<void> keep_alive;
  // The file a sampled picture was read from: read again when other settings take pixels it
  // did not keep.
  std::string picture;
};

using FramePtr = std::shared_ptr<const Frame>;

}  // namespace cardlib
