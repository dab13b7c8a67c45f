#pragma once
// A picture kept only where the frame takes it: the source columns and rows the frame's pixel
// map reads, packed side by side, and where each source column and row went. A still or an
// image of a sequence 8000 pixels square is then a few hundred kilobytes, and converting it
// gives, pixel for pixel, what converting the whole picture would give.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cardlib/frame.h"

namespace cardlib {

struct ConvertSettings;

struct SampleGrid {
  int source_width = 0;
  int source_height = 0;
  std::vector<int> columns;  // the source columns kept, ascending
  std::vector<int> rows;     // the source rows kept, ascending
  // For every source column (row): its place among those kept, or -1.
  std::vector<int> column_slot;
  std::vector<int> row_slot;
  std::uint64_t id = 0;  // one per grid made, so that a converter knows a new one
};

// A grid of the given columns and rows (ascending, inside the source) of a picture of that size.
std::shared_ptr<const SampleGrid> MakeGrid(int source_width, int source_height,
                                           std::vector<int> columns, std::vector<int> rows);

// Collects a picture decoded top to bottom, keeping the pixels `settings` take from it once it
// stands upright. `orientation` is the EXIF orientation (1 to 8) the decoded rows have to be
// turned by; the grid is made for the upright picture.
class PictureSampler {
 public:
  PictureSampler(int width, int height, int orientation, const ConvertSettings& settings);

  // The decoded picture's columns kept, ascending, and where the kept part of decoded row `y`
  // goes (BGRx, one pixel per kept column), or nullptr when that row is not kept.
  const std::vector<int>& Columns() const { return stored_columns_; }
  std::uint8_t* Row(int y);
  // Copies the kept pixels of a whole decoded BGRx row.
  void AddRow(int y, const std::uint8_t* bgrx);
  // The upright picture's kept pixels, read again from `path` when other settings take others.
  // Rows never given stay grey.
  FramePtr Finish(const std::string& path);

 private:
  int width_, height_, orientation_;
  std::vector<int> upright_columns_, upright_rows_;
  std::vector<int> stored_columns_, stored_rows_;
  std::vector<int> stored_row_slot_;
  std::shared_ptr<std::vector<std::uint8_t>> pixels_;  // kept stored rows, BGRx
};

// The pixels `settings` take from a whole BGRx frame, kept as a sampled picture of `path`.
FramePtr SamplePicture(const FrameView& whole, const ConvertSettings& settings,
                       const std::string& path);

}  // namespace cardlib
