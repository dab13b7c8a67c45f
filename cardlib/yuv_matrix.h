#pragma once
// The fixed-point matrix GStreamer's videoconvert turns a progressive 8-bit 4:2:0 picture into
// BGRx with, worked out the same way from the picture's colorimetry (range and matrix).
#include <gst/video/video.h>

#include "cardlib/planar_yuv.h"

namespace cardlib {

// False when `info` is not a layout converted pixel by pixel here (only progressive I420 and
// YV12 are): such frames are converted whole by GStreamer.
bool YuvMatrixFor(const GstVideoInfo& info, YuvMatrix* matrix);

}  // namespace cardlib
