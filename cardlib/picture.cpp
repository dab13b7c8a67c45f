#include "cardlib/picture.h"

// libjpeg's header needs FILE and size_t declared first.
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <fstream>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include "cardlib/frame_convert.h"
#include "cardlib/start_cancel.h"

namespace cardlib {
namespace {

using Pixels = std::vector<std::uint8_t>;

// A picture's side may be no longer than this: a damaged header that claims more would only
// make the decoder run for ever over missing data.
constexpr long kMaxSide = 32768;
// An interlaced PNG is decoded whole before it is shrunk; beyond this many pixels it is refused.
constexpr long long kMaxInterlacedPixels = 64LL * 1024 * 1024;
// What libjpeg may hold at once (a progressive JPEG keeps all its coefficients).
constexpr long kJpegMemory = 512L * 1024 * 1024;
// What is shown where a file that was cut short has nothing: a grey that is not dark.
constexpr std::uint8_t kMissingGrey = 128;

FramePtr FrameOf(std::shared_ptr<Pixels> pixels, int width, int height) {
  auto frame = std::make_shared<Frame>();
  frame->view = {pixels->data(), width, height, width * 4, PixelOrder::kBGRx};
  frame->keep_alive = std::move(pixels);
  return frame;
}

// Averages boxes of BGRx rows, fed top to bottom, into a picture of the shrunk size; at the
// same size it copies.
class BoxShrinker {
 public:
  BoxShrinker(int width, int height, int out_width, int out_height)
      : width_(width),
        height_(height),
        out_width_(out_width),
        out_height_(out_height),
        column_(static_cast<std::size_t>(width)),
        column_count_(static_cast<std::size_t>(out_width), 0),
        sums_(static_cast<std::size_t>(out_width) * 3, 0),
        out_(std::make_shared<Pixels>(static_cast<std::size_t>(out_width) * out_height * 4,
                                      kMissingGrey)) {
    for (int x = 0; x < width; ++x) {
      column_[static_cast<std::size_t>(x)] =
          static_cast<int>(static_cast<long long>(x) * out_width / width);
      ++column_count_[static_cast<std::size_t>(column_[static_cast<std::size_t>(x)])];
    }
  }

  void AddRow(const std::uint8_t* bgrx) {
    if (row_ >= height_) return;
    const int out_row = static_cast<int>(static_cast<long long>(row_) * out_height_ / height_);
    if (out_row != out_row_) Flush();
    out_row_ = out_row;
    for (int x = 0; x < width_; ++x) {
      std::uint64_t* sum =
          &sums_[static_cast<std::size_t>(column_[static_cast<std::size_t>(x)]) * 3];
      const std::uint8_t* p = bgrx + static_cast<std::size_t>(x) * 4;
      sum[0] += p[0], sum[1] += p[1], sum[2] += p[2];
    }
    ++rows_in_box_;
    ++row_;
  }
  int rows() const { return row_; }

  // The picture so far; rows never fed stay grey.
  FramePtr Finish() {
    Flush();
    return FrameOf(out_, out_width_, out_height_);
  }

 private:
  void Flush() {
    if (rows_in_box_ == 0) return;
    std::uint8_t* out = out_->data() + static_cast<std::size_t>(out_row_) * out_width_ * 4;
    for (int x = 0; x < out_width_; ++x) {
      const std::uint64_t count =
          static_cast<std::uint64_t>(column_count_[static_cast<std::size_t>(x)]) * rows_in_box_;
      std::uint64_t* sum = &sums_[static_cast<std::size_t>(x) * 3];
      for (int c = 0; c < 3; ++c) {
        out[x * 4 + c] = count ? static_cast<std::uint8_t>((sum[c] + count / 2) / count) : 0;
        sum[c] = 0;
      }
      out[x * 4 + 3] = 0xFF;
    }
    rows_in_box_ = 0;
  }

  int width_, height_, out_width_, out_height_;
  std::vector<int> column_;
  std::vector<int> column_count_;
  std::vector<std::uint64_t> sums_;
  std::shared_ptr<Pixels> out_;
  int row_ = 0;
  int out_row_ = 0;
  int rows_in_box_ = 0;
};

// EXIF orientation 1 to 8: which source pixel lands at (x, y) of the upright picture.
FramePtr Orient(const FramePtr& frame, int orientation) {
  if (orientation < 2 || orientation > 8) return frame;
  const FrameView& in = frame->view;
  const int w = in.width, h = in.height;
  const bool swap = orientation >= 5;
  const int ow = swap ? h : w, oh = swap ? w : h;
  auto out = std::make_shared<Pixels>(static_cast<std::size_t>(ow) * oh * 4);
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x, sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          sx = y, sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y, sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y, sy = x;
          break;
        default:
          break;
      }
      std::memcpy(out->data() + (static_cast<std::size_t>(y) * ow + x) * 4,
                  in.data + static_cast<std::size_t>(sy) * in.stride + sx * 4, 4);
    }
  return FrameOf(std::move(out), ow, oh);
}

// The orientation tag of an EXIF block (APP1 "Exif\0\0" and a TIFF header); 1 when there is none.
int ExifOrientation(const std::uint8_t* data, std::size_t size) {
  if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
  const std::uint8_t* tiff = data + 6;
  const std::size_t length = size - 6;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  auto u16 = [&](std::size_t at) -> unsigned {
    return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::size_t {
    return little ? u16(at) | static_cast<std::size_t>(u16(at + 2)) << 16
                  : static_cast<std::size_t>(u16(at)) << 16 | u16(at + 2);
  };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > length) return 1;
  const unsigned entries = u16(ifd);
  for (unsigned i = 0; i < entries; ++i) {
    const std::size_t entry = ifd + 2 + i * 12;
    if (entry + 12 > length) return 1;
    if (u16(entry) == 0x0112 && u16(entry + 2) == 3) {
      const unsigned value = u16(entry + 8);
      return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
  }
  return 1;
}

bool CannotOpen(const std::string& path, Failure* error) {
  const int cause = errno;
  error->Set("cannot read '" + path + "': " + std::strerror(cause), KindOfErrno(cause));
  return false;
}

void Undecodable(const std::string& path, const std::string& why, Failure* error) {
  error->Set("the picture '" + path + "' cannot be decoded: " + why, kxeUnreadable);
}

std::string PartWarning(const std::string& path, const std::string& why) {
  return "the picture '" + path + "' is damaged or cut short (" + why +
         "): showing the part that decodes";
}

// --- JPEG ---------------------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  char first_warning[JMSG_LENGTH_MAX] = {};
  bool warned = false;
};

void JpegFail(j_common_ptr jpeg) {
  auto* errors = reinterpret_cast<JpegErrors*>(jpeg->err);
  (*jpeg->err->format_message)(jpeg, errors->message);
  std::longjmp(errors->jump, 1);
}

void JpegMessage(j_common_ptr jpeg, int level) {
  auto* errors = reinterpret_cast<JpegErrors*>(jpeg->err);
  if (level >= 0 || errors->warned) return;  // traces, and warnings after the first
  errors->warned = true;
  (*jpeg->err->format_message)(jpeg, errors->first_warning);
}

// What one JPEG decode keeps outside the function that may be left by longjmp.
struct JpegJob {
  jpeg_decompress_struct jpeg{};
  JpegErrors errors;
  std::unique_ptr<BoxShrinker> shrinker;
  Pixels samples;
  Pixels row;
  int orientation = 1;
  bool adobe_inverted = false;
};

// Converts one decoded row into BGRx.
void JpegRowToBgrx(JpegJob* job, int width) {
  const std::uint8_t* in = job->samples.data();
  std::uint8_t* out = job->row.data();
  const J_COLOR_SPACE space = job->jpeg.out_color_space;
  for (int x = 0; x < width; ++x, out += 4) {
    if (space == JCS_CMYK) {
      // Adobe's marker says the ink values are stored inverted (what photo editors write).
      const std::uint8_t* p = in + x * 4;
      int c = p[0], m = p[1], y = p[2], k = p[3];
      if (!job->adobe_inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      out[0] = static_cast<std::uint8_t>((y * k + 127) / 255);
      out[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
      out[2] = static_cast<std::uint8_t>((c * k + 127) / 255);
    } else if (space == JCS_GRAYSCALE) {
      out[0] = out[1] = out[2] = in[x];
    } else {
      const std::uint8_t* p = in + x * 3;
      out[0] = p[2], out[1] = p[1], out[2] = p[0];
    }
    out[3] = 0xFF;
  }
}

// Decodes with longjmp out of libjpeg on an error; nothing here may need a destructor.
bool DecodeJpeg(std::FILE* file, JpegJob* job) {
  jpeg_decompress_struct* jpeg = &job->jpeg;
  jpeg->err = jpeg_std_error(&job->errors.manager);
  job->errors.manager.error_exit = JpegFail;
  job->errors.manager.emit_message = JpegMessage;
  if (setjmp(job->errors.jump)) return false;
  jpeg_create_decompress(jpeg);
  jpeg->mem->max_memory_to_use = kJpegMemory;
  jpeg_stdio_src(jpeg, file);
  jpeg_save_markers(jpeg, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(jpeg, TRUE);
  if (jpeg->image_width > kMaxSide || jpeg->image_height > kMaxSide) {
    std::snprintf(job->errors.message, sizeof job->errors.message, "it claims %u x %u pixels",
                  jpeg->image_width, jpeg->image_height);
    return false;
  }
  for (jpeg_saved_marker_ptr marker = jpeg->marker_list; marker; marker = marker->next)
    if (marker->marker == JPEG_APP0 + 1 && job->orientation == 1)
      job->orientation = ExifOrientation(marker->data, marker->data_length);
  job->adobe_inverted = jpeg->saw_Adobe_marker;
  switch (jpeg->jpeg_color_space) {
    case JCS_CMYK:
    case JCS_YCCK:
      jpeg->out_color_space = JCS_CMYK;  // libjpeg turns YCCK into CMYK
      break;
    case JCS_GRAYSCALE:
      jpeg->out_color_space = JCS_GRAYSCALE;
      break;
    default:
      jpeg->out_color_space = JCS_RGB;
      break;
  }
  // The DCT scales by eighths on its way: a big photo is decoded at the smallest eighth that
  // still covers the size it is shrunk to.
  const bool swap = job->orientation >= 5;
  const int width = static_cast<int>(jpeg->image_width),
            height = static_cast<int>(jpeg->image_height);
  int target_w, target_h;
  ShrunkSize(swap ? height : width, swap ? width : height, &target_w, &target_h);
  if (swap) std::swap(target_w, target_h);
  jpeg->scale_denom = 8;
  for (jpeg->scale_num = 1; jpeg->scale_num < 8; ++jpeg->scale_num)
    if ((width * static_cast<long>(jpeg->scale_num) + 7) / 8 >= target_w &&
        (height * static_cast<long>(jpeg->scale_num) + 7) / 8 >= target_h)
      break;
  jpeg_start_decompress(jpeg);
  const int out_w = static_cast<int>(jpeg->output_width);
  const int out_h = static_cast<int>(jpeg->output_height);
  job->samples.assign(static_cast<std::size_t>(out_w) * jpeg->output_components, 0);
  job->row.assign(static_cast<std::size_t>(out_w) * 4, 0);
  job->shrinker = std::make_unique<BoxShrinker>(out_w, out_h, std::min(target_w, out_w),
                                                std::min(target_h, out_h));
  // A stop is obeyed between rows: a very large picture takes seconds.
  while (jpeg->output_scanline < jpeg->output_height && !WaitsCancelled()) {
    JSAMPROW rows[] = {job->samples.data()};
    if (jpeg_read_scanlines(jpeg, rows, 1) != 1) break;
    JpegRowToBgrx(job, out_w);
    job->shrinker->AddRow(job->row.data());
  }
  jpeg_finish_decompress(jpeg);
  return true;
}

bool ReadJpeg(const std::string& path, Picture* picture, Failure* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return CannotOpen(path, error);
  auto job = std::make_unique<JpegJob>();
  const bool whole = DecodeJpeg(file, job.get());
  jpeg_destroy_decompress(&job->jpeg);
  std::fclose(file);
  if (!job->shrinker || job->shrinker->rows() == 0) {
    Undecodable(path, job->errors.message[0] ? job->errors.message : "no picture in it", error);
    return false;
  }
  if (!whole)
    picture->warning = PartWarning(path, job->errors.message);
  else if (job->errors.warned)
    picture->warning = PartWarning(path, job->errors.first_warning);
  picture->frame = Orient(job->shrinker->Finish(), job->orientation);
  return true;
}

// --- PNG ----------------------------------------------------------------------------------

// PNG is read progressively, as data comes: a file cut short has given every row its data holds.
struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::jmp_buf jump;
  std::string message;
  std::unique_ptr<BoxShrinker> shrinker;
  Pixels whole;  // interlaced pictures only: the passes are combined here
  int width = 0, height = 0;
  int rows_read = 0;
  bool interlaced = false;
  bool ended = false;
};

void PngFail(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  job->message = message ? message : "error";
  png_longjmp(png, 1);
}

void PngWarn(png_structp, png_const_charp) {}  // ancillary trouble: the picture is still whole

void PngInfo(png_structp png, png_infop info) {
  auto* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  job->interlaced = png_set_interlace_handling(png) > 1;
  png_read_update_info(png, info);
  job->width = static_cast<int>(png_get_image_width(png, info));
  job->height = static_cast<int>(png_get_image_height(png, info));
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(job->width) * 4)
    png_error(png, "unexpected row layout");
  if (job->interlaced) {
    if (static_cast<long long>(job->width) * job->height > kMaxInterlacedPixels)
      png_error(png, "an interlaced picture too large to decode");
    job->whole.assign(static_cast<std::size_t>(job->width) * 4 * job->height, kMissingGrey);
  }
  int target_w, target_h;
  ShrunkSize(job->width, job->height, &target_w, &target_h);
  job->shrinker = std::make_unique<BoxShrinker>(job->width, job->height, target_w, target_h);
}

void PngRow(png_structp png, png_bytep row, png_uint_32 number, int) {
  auto* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
  if (row == nullptr || number >= static_cast<png_uint_32>(job->height)) return;
  ++job->rows_read;
  if (job->interlaced)
    png_progressive_combine_row(
        png, job->whole.data() + static_cast<std::size_t>(job->width) * 4 * number, row);
  else
    job->shrinker->AddRow(row);
}

void PngEnd(png_structp png, png_infop) {
  static_cast<PngJob*>(png_get_progressive_ptr(png))->ended = true;
}

bool DecodePng(std::FILE* file, PngJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_set_user_limits(job->png, kMaxSide, kMaxSide);
  png_set_progressive_read_fn(job->png, job, PngInfo, PngRow, PngEnd);
  std::uint8_t chunk[65536];
  std::size_t got;
  // A stop is obeyed between chunks: a very large picture takes seconds.
  while (!job->ended && !WaitsCancelled() && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    png_process_data(job->png, job->info, chunk, got);
  if (!job->ended) job->message = "the file ends before the picture";
  return job->ended;
}

bool ReadPng(const std::string& path, Picture* picture, Failure* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return CannotOpen(path, error);
  auto job = std::make_unique<PngJob>();
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), PngFail, PngWarn);
  if (job->png) job->info = png_create_info_struct(job->png);
  bool whole = false;
  if (job->info) whole = DecodePng(file, job.get());
  png_destroy_read_struct(&job->png, &job->info, nullptr);
  std::fclose(file);
  if (job->rows_read == 0) {
    Undecodable(path, job->message.empty() ? "no picture in it" : job->message, error);
    return false;
  }
  // Rows of an interlaced picture come in passes: what the passes that came hold is shown.
  if (job->interlaced)
    for (int y = 0; y < job->height; ++y)
      job->shrinker->AddRow(job->whole.data() + static_cast<std::size_t>(job->width) * 4 * y);
  if (!whole) picture->warning = PartWarning(path, job->message);
  picture->frame = job->shrinker->Finish();
  return true;
}

}  // namespace

PictureType SniffPicture(const std::uint8_t* b, std::size_t size) {
  auto starts = [&](const char* text, std::size_t at = 0) {
    const std::size_t n = std::strlen(text);
    return size >= at + n && std::memcmp(b + at, text, n) == 0;
  };
  if (size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return PictureType::kJpeg;
  if (starts("\x89PNG\r\n\x1a\n")) return PictureType::kPng;
  if (starts("GIF87a") || starts("GIF89a")) return PictureType::kGif;
  if (starts("II*") && size >= 4 && b[3] == 0) return PictureType::kTiff;
  if (starts("MM") && size >= 4 && b[2] == 0 && b[3] == '*') return PictureType::kTiff;
  if (starts("RIFF") && starts("WEBP", 8)) return PictureType::kWebp;
  // A BMP's info header has one of a few known sizes.
  if (starts("BM") && size >= 18) {
    const unsigned header = b[14] | b[15] << 8 | b[16] << 16 | static_cast<unsigned>(b[17]) << 24;
    for (unsigned known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
      if (header == known) return PictureType::kBmp;
  }
  if (size >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' &&
      (b[2] == '\n' || b[2] == ' ' || b[2] == '\r' || b[2] == '\t'))
    return PictureType::kPnm;
  return PictureType::kNone;
}

PictureType SniffPictureFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return PictureType::kNone;
  std::ifstream file(path, std::ios::binary);
  std::uint8_t head[32] = {};
  file.read(reinterpret_cast<char*>(head), sizeof head);
  return SniffPicture(head, static_cast<std::size_t>(file.gcount()));
}

void ShrunkSize(int width, int height, int* out_width, int* out_height) {
  const ConvertSettings station;
  *out_width = width, *out_height = height;
  if (width <= 0 || height <= 0) return;
  // The larger of the two ratios keeps both sides at or above the frame's.
  const double scale = std::max(static_cast<double>(station.width) / width,
                                static_cast<double>(station.height) / height);
  if (scale >= 1.0) return;
  *out_width = std::clamp(static_cast<int>(width * scale + 0.999), 1, width);
  *out_height = std::clamp(static_cast<int>(height * scale + 0.999), 1, height);
}

bool ReadJpegOrPng(const std::string& path, PictureType type, Picture* picture, Failure* error) {
  try {
    return type == PictureType::kJpeg ? ReadJpeg(path, picture, error)
                                      : ReadPng(path, picture, error);
  } catch (const std::bad_alloc&) {
    error->Set("the picture '" + path + "' is too large to decode", kxeUnreadable);
    return false;
  }
}

FramePtr ShrinkFrame(const FramePtr& frame) {
  const FrameView& in = frame->view;
  int w, h;
  ShrunkSize(in.width, in.height, &w, &h);
  // Copied even at the same size: the frame no longer holds on to the decoder's buffers.
  BoxShrinker shrinker(in.width, in.height, w, h);
  for (int y = 0; y < in.height; ++y)
    shrinker.AddRow(in.data + static_cast<std::size_t>(y) * in.stride);
  return shrinker.Finish();
}

}  // namespace cardlib
