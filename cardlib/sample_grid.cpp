/*
 * Keeps only the pixels of a picture that a conversion with given settings needs, and hands them
 * on as a compact BGRx frame. The sampler works out the needed columns and rows of the upright
 * picture, translates them into the decoder's own coordinates and reserves room for just those.
 * Rows are then written in as they are decoded, in whatever order, and finishing turns the kept
 * pixels upright. The finished frame carries a grid that maps source columns and rows to places
 * among the kept ones.
 */
#include "cardlib/sample_grid.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "cardlib/frame_convert.h"

namespace cardlib {
namespace {

// What is shown where a file that was cut short has nothing: a grey that is not dark.
constexpr std::uint8_t kMissingGrey = 128;

// Counting from 1 gives each grid made here its own id; only uniqueness matters, so relaxed
// ordering is enough.
std::atomic<std::uint64_t> next_grid_id{1};

// Where the upright picture's pixel (x, y) lies in the decoded one of width w and height h.
void Stored(int orientation, int x, int y, int w, int h, int* sx, int* sy) {
  *sx = x, *sy = y;
  // From 5 up the axes are swapped, so x runs to h - 1 and y to w - 1. With w = 4, h = 3 and
  // orientation 6, upright (0, 0) lies at decoded (0, 2).
  switch (orientation) {
    case 2:
      *sx = w - 1 - x;
      break;
    case 3:
      *sx = w - 1 - x, *sy = h - 1 - y;
      break;
    case 4:
      *sy = h - 1 - y;
      break;
    case 5:
      *sx = y, *sy = x;
      break;
    case 6:
      *sx = y, *sy = h - 1 - x;
      break;
    case 7:
      *sx = w - 1 - y, *sy = h - 1 - x;
      break;
    case 8:
      *sx = w - 1 - y, *sy = x;
      break;
    default:
      break;
  }
}

// Mirrored orientations yield descending positions, and std::unique drops only neighbouring
// duplicates, hence the sort first.
void SortUnique(std::vector<int>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

// Inverts a list of kept indices, with -1 for those not kept: {1, 4} with count 6 gives {-1, 0,
// -1, -1, 1, -1}. Each kept index must lie in 0 to count - 1.
std::vector<int> Slots(const std::vector<int>& kept, int count) {
  std::vector<int> slot(static_cast<std::size_t>(std::max(count, 0)), -1);
  for (std::size_t i = 0; i < kept.size(); ++i)
    slot[static_cast<std::size_t>(kept[i])] = static_cast<int>(i);
  return slot;
}

}  // namespace

// With a grid, `width` counts only the kept columns, so the picture's real width comes from the
// grid.
int FrameView::SourceWidth() const {
  return grid ? grid->source_width : width;
}

int FrameView::SourceHeight() const {
  return grid ? grid->source_height : height;
}

std::shared_ptr<const SampleGrid> MakeGrid(int source_width, int source_height,
                                           std::vector<int> columns, std::vector<int> rows) {
  auto grid = std::make_shared<SampleGrid>();
  grid->source_width = source_width;
  grid->source_height = source_height;
  // The slots are built before the lists are moved away below.
  grid->column_slot = Slots(columns, source_width);
  grid->row_slot = Slots(rows, source_height);
  grid->columns = std::move(columns);
  grid->rows = std::move(rows);
  grid->id = next_grid_id.fetch_add(1, std::memory_order_relaxed);
  return grid;
}

PictureSampler::PictureSampler(int width, int height, int orientation,
                               const ConvertSettings& settings)
    : width_(width),
      height_(height),
      orientation_(orientation >= 2 && orientation <= 8 ? orientation : 1) {
  const bool swap = orientation_ >= 5;
  FrameConverter::NeededPixels(settings, swap ? height : width, swap ? width : height,
                               &upright_columns_, &upright_rows_);
  int sx, sy;
  // A decoded coordinate depends on just one upright coordinate, so the other can be passed as 0.
  // With swapped axes an upright column selects a decoded row.
  for (int x : upright_columns_) {
    Stored(orientation_, x, 0, width, height, &sx, &sy);
    (swap ? stored_rows_ : stored_columns_).push_back(swap ? sy : sx);
  }
  for (int y : upright_rows_) {
    Stored(orientation_, 0, y, width, height, &sx, &sy);
    (swap ? stored_columns_ : stored_rows_).push_back(swap ? sx : sy);
  }
  SortUnique(&stored_columns_);
  SortUnique(&stored_rows_);
  stored_row_slot_ = Slots(stored_rows_, height);
  // Rows that never arrive stay grey.
  pixels_ = std::make_shared<std::vector<std::uint8_t>>(
      stored_columns_.size() * stored_rows_.size() * 4, kMissingGrey);
}

// Room for the kept pixels of decoded row y, or nullptr when the row is outside the picture or not
// needed.
std::uint8_t* PictureSampler::Row(int y) {
  if (y < 0 || y >= height_) return nullptr;
  const int slot = stored_row_slot_[static_cast<std::size_t>(y)];
  if (slot < 0) return nullptr;
  return pixels_->data() + static_cast<std::size_t>(slot) * stored_columns_.size() * 4;
}

// `bgrx` is a whole decoded row, indexed by source column, not by slot.
void PictureSampler::AddRow(int y, const std::uint8_t* bgrx) {
  std::uint8_t* out = Row(y);
  if (out == nullptr) return;
  for (int x : stored_columns_) {
    std::memcpy(out, bgrx + static_cast<std::size_t>(x) * 4, 4);
    out += 4;
  }
}

FramePtr PictureSampler::Finish(const std::string& path) {
  const bool swap = orientation_ >= 5;
  const int upright_width = swap ? height_ : width_;
  const int upright_height = swap ? width_ : height_;
  std::shared_ptr<std::vector<std::uint8_t>> upright = pixels_;
  // An upright picture shares the sampler's buffer instead of copying it, so rows must not be
  // written after this.
  if (orientation_ != 1) {
    // Turned here, on the kept pixels alone.
    const std::vector<int> column_slot = Slots(stored_columns_, width_);
    const std::size_t stored_stride = stored_columns_.size() * 4;
    upright = std::make_shared<std::vector<std::uint8_t>>(upright_columns_.size() *
                                                          upright_rows_.size() * 4);
    std::uint8_t* out = upright->data();
    for (int y : upright_rows_)
      for (int x : upright_columns_) {
        int sx, sy;
        // Both slots exist here, because the constructor derived the stored lists from these same
        // upright lists.
        Stored(orientation_, x, y, width_, height_, &sx, &sy);
        std::memcpy(out,
                    pixels_->data() +
                        static_cast<std::size_t>(stored_row_slot_[static_cast<std::size_t>(sy)]) *
                            stored_stride +
                        static_cast<std::size_t>(column_slot[static_cast<std::size_t>(sx)]) * 4,
                    4);
        out += 4;
      }
  }
  // The view holds bare pointers into both members, so the frame's keep_alive owns them together.
  struct Kept {
    std::shared_ptr<std::vector<std::uint8_t>> pixels;
    std::shared_ptr<const SampleGrid> grid;
  };
  auto kept =
      std::make_shared<Kept>(Kept{std::move(upright), MakeGrid(upright_width, upright_height,
                                                               upright_columns_, upright_rows_)});
  auto frame = std::make_shared<Frame>();
  const int columns = static_cast<int>(upright_columns_.size());
  frame->view = {kept->pixels->data(), columns, static_cast<int>(upright_rows_.size()), columns * 4,
                 PixelOrder::kBGRx};
  frame->view.grid = kept->grid.get();
  frame->picture = path;
  frame->keep_alive = std::move(kept);
  return frame;
}

FramePtr SamplePicture(const FrameView& whole, const ConvertSettings& settings,
                       const std::string& path) {
  // Orientation 1: the view is taken as already upright, so the sampler's columns are the view's
  // own.
  PictureSampler sampler(whole.width, whole.height, 1, settings);
  for (int y = 0; y < whole.height; ++y) {
    std::uint8_t* kept = sampler.Row(y);
    if (kept == nullptr) continue;
    const std::uint8_t* row = whole.data + static_cast<std::size_t>(y) * whole.stride;
    if (whole.order == PixelOrder::kYuv) {
      RowYuvToBgrx(whole.data, whole.stride, whole.planes, y, sampler.Columns(), kept);
    } else if (whole.order == PixelOrder::kRGB) {
      for (const int x : sampler.Columns()) {
        const std::uint8_t* p = row + static_cast<std::size_t>(x) * 3;
        // Red and blue change places on the way from RGB to BGRx.
        kept[0] = p[2], kept[1] = p[1], kept[2] = p[0], kept[3] = 255;
        kept += 4;
      }
    } else {
      sampler.AddRow(y, row);
    }
  }
  return sampler.Finish(path);
}

}  // namespace cardlib
