#pragma once
// How GStreamer's videoconvert turns a progressive 8-bit YUV picture into BGRx: the fixed-point
// matrix it works out from the picture's colorimetry (range and matrix), and how it finds each
// pixel's chroma in that layout.
#include <gst/video/video.h>

#include <cstdint>

#include "cardlib/planar_yuv.h"

namespace cardlib {

// True when frames of this format are converted pixel by pixel here (progressive I420, YV12,
// NV12, NV21, YUY2, UYVY, YVYU, Y42B and Y444); the others are converted whole by GStreamer.
bool SampledFormat(const GstVideoInfo& info);

// The matrix for `info`'s colorimetry. False when `info` is no sampled format.
bool YuvMatrixFor(const GstVideoInfo& info, YuvMatrix* matrix);

// Everything about a picture of `info` whose planes start at `data` (GstVideoFrame's data: one
// pointer a plane); `luma` gets where its first luma sample is. False when `info` is no sampled
// format.
bool YuvPlanesFor(const GstVideoInfo& info, void* const data[], YuvPlanes* planes,
                  const std::uint8_t** luma);

// Tests: added to the luma coefficient of every matrix worked out from then on.
void SetMatrixBiasForTest(int bias);

}  // namespace cardlib
