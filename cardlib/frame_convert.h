#pragma once
// Turns one source frame into the frame-buffer layout the caller asked for: the capture window
// (crop rectangle moved by the framing), deinterlacing, scaling, colour balance and packing into
// 16, 24 or 32 bits per pixel with rows bottom-up or top-down.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "cardlib/colour_balance.h"
#include "cardlib/frame.h"
#include "cardlib/scaler.h"

namespace cardlib {

enum class CaptureMode { kField = 0, kFrame = 1, kAuto = 2 };

struct ConvertSettings {
  int width = 320;  // capture size
  int height = 240;
  int bytes_per_pixel = 3;  // 2: 5-5-5 words, 3: B G R, 4: B G R 0
  bool bottom_up = true;    // first row in memory is the bottom row of the picture
  // Left, top, right, bottom of the capture window in source pixels, right and bottom exclusive;
  // all zero for the whole source.
  std::array<int, 4> rect = {0, 0, 0, 0};
  // The window starts this many source pixels further right and down, so the picture moves left
  // and up; past the source's edge its last row or column is repeated.
  int framing_h = 0;
  int framing_v = 0;
  bool adapt = true;  // scale the window into the capture size; otherwise cut its centre at 1:1
  CaptureMode mode = CaptureMode::kAuto;
  int field = 0;             // field mode: 0 takes rows 0, 2, 4, ...; 1 takes rows 1, 3, 5, ...
  bool swap_fields = false;  // frame mode: the two fields' rows are woven the other way round
  ScaleFilter filter = ScaleFilter::kLanczos3;
  Bchs bchs;
  bool dither = false;  // error diffusion when reducing to 5 bits per channel

  bool operator==(const ConvertSettings&) const = default;
};

class FrameConverter {
 public:
  // Writes settings.height rows of settings.width * settings.bytes_per_pixel bytes at `dst`,
  // with nothing between the rows. False, with nothing written, when `src` is a sampled picture
  // that lacks a pixel these settings take.
  bool Convert(const FrameView& src, const ConvertSettings& settings, std::uint8_t* dst);

  // The source columns and rows (ascending) the frame is made of, at these settings, from a
  // source of that size: what a sampled picture keeps. At least one of each.
  static void NeededPixels(const ConvertSettings& settings, int source_width, int source_height,
                           std::vector<int>* columns, std::vector<int>* rows);

 private:
  struct Geometry {
    int src_width = -1, src_height = -1;  // the source's size, in whatever the frame keeps of it
    std::uint64_t grid_id = 0;            // of a sampled picture; 0: the whole source
    int width = 0, height = 0;
    std::array<int, 4> rect{};
    int framing_h = 0, framing_v = 0;
    bool adapt = true;
    CaptureMode mode = CaptureMode::kAuto;
    int field = 0;
    bool swap_fields = false;
    ScaleFilter filter = ScaleFilter::kNearest;
    bool operator==(const Geometry&) const = default;
  };

  static Geometry GeometryOf(int source_width, int source_height, std::uint64_t grid_id,
                             const ConvertSettings& settings);
  void Prepare(const Geometry& geometry, const SampleGrid* grid);
  // The pixels `settings` take from a YUV frame, turned into BGRx: a sampled view of it.
  FrameView SampleYuv(const FrameView& src, const ConvertSettings& settings);
  int SourceRow(int line) const;
  // The row of the frame's memory that holds `line`.
  int MemoryRow(int line) const;
  const std::int32_t* HorizontalRow(const FrameView& src, int line);
  void PackRow(const std::uint8_t* rgb, const ConvertSettings& settings, std::uint8_t* out);
  void CopyNearest(const FrameView& src, const ConvertSettings& settings, std::uint8_t* dst);

  Geometry geometry_;
  // Where the rows a sampled picture kept are, for the frame being converted; null for a whole one.
  const SampleGrid* grid_ = nullptr;
  bool covered_ = true;  // the frame holds every pixel the taps read
  bool field_mode_ = false;
  // With one tap: the first h_run_count_ output columns take every h_run_stride_-th source
  // column from h_run_start_ on; a stride of 1 where the source has the capture size or the
  // window is cut at 1:1, 2 where it is halved (framing repeats the edge column after the run).
  int h_run_start_ = 0;
  int h_run_count_ = 0;
  int h_run_stride_ = 1;
  AxisTaps horizontal_;
  AxisTaps vertical_;
  // Horizontally resampled source lines, kept while the vertical filter still needs them.
  std::vector<std::int32_t> line_cache_;
  std::vector<int> cached_line_;
  std::vector<const std::int32_t*> line_rows_;
  std::vector<std::uint8_t> rgb_row_;
  std::vector<int> error_now_, error_next_;
  // What SampleYuv keeps: the grid of the pixels taken at these settings, and those pixels.
  Geometry yuv_geometry_;
  std::shared_ptr<const SampleGrid> yuv_grid_;
  std::vector<std::uint8_t> yuv_pixels_;
};

}  // namespace cardlib
