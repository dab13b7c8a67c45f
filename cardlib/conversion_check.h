#pragma once
// The station turns YUV frames into RGB itself only where it computes exactly what this
// machine's videoconvert computes. Each layout (format, colorimetry and chroma siting) is tried
// once, before its first frame: a small built-in picture through the installed videoconvert and
// through the station's own conversion. On any difference that layout is converted whole by
// videoconvert from then on, and the debug log says so once at warning priority.
#include <gst/video/video.h>

namespace cardlib {

// True when frames of `info` may be sampled: a sampled format whose picture the two conversions
// turn into the same BGRx. The first call for a layout runs the check (a few milliseconds); the
// answer is kept for the process.
bool SamplingAgrees(const GstVideoInfo& info);

// The layouts checked so far that disagreed and go whole.
int WholeFrameFallbacks();

// Tests: `bias` is added to the luma coefficient of every matrix worked out from then on, as a
// GStreamer that rounds otherwise would differ; the answers kept so far are forgotten. 0: none.
void PlantMatrixBiasForTest(int bias);

}  // namespace cardlib
