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
#include "cardlib/sample_grid.h"
#include "cardlib/start_cancel.h"

namespace cardlib {
namespace {

using Pixels = std::vector<std::uint8_t>;

// A picture's side may be no longer than this: a damaged header that claims more would only
// make the decoder run for ever over missing data.
constexpr long kMaxSide = 32768;
// An interlaced PNG's kept rows are held whole until its last pass; beyond this many pixels of
// them it is refused.
constexpr long long kMaxInterlacedPixels = 64LL * 1024 * 1024;
// What libjpeg may hold at once (a progressive JPEG keeps all its coefficients).
constexpr long kJpegMemory = 512L * 1024 * 1024;
// What is shown where a file that was cut short has nothing: a grey that is not dark.
constexpr std::uint8_t kMissingGrey = 128;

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
  explicit JpegJob(const ConvertSettings& wanted) : settings(wanted) {}
  jpeg_decompress_struct jpeg{};
  JpegErrors errors;
  const ConvertSettings& settings;
  std::unique_ptr<PictureSampler> sampler;
  Pixels samples;
  int rows = 0;
  int orientation = 1;
  bool adobe_inverted = false;
};

// Converts the kept pixels of one decoded row into BGRx.
void JpegRowToBgrx(JpegJob* job, std::uint8_t* out) {
  const std::uint8_t* in = job->samples.data();
  const J_COLOR_SPACE space = job->jpeg.out_color_space;
  for (int x : job->sampler->Columns()) {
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
    out += 4;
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
  // Every row is decoded at full size (the DCT's own scaling would change the pixels), and only
  // the pixels the frame takes are kept.
  jpeg_start_decompress(jpeg);
  const int width = static_cast<int>(jpeg->output_width);
  job->samples.assign(static_cast<std::size_t>(width) * jpeg->output_components, 0);
  job->sampler = std::make_unique<PictureSampler>(width, static_cast<int>(jpeg->output_height),
                                                  job->orientation, job->settings);
  // A stop is obeyed between rows: a very large picture takes seconds.
  while (jpeg->output_scanline < jpeg->output_height && !WaitsCancelled()) {
    const int y = static_cast<int>(jpeg->output_scanline);
    JSAMPROW rows[] = {job->samples.data()};
    if (jpeg_read_scanlines(jpeg, rows, 1) != 1) break;
    ++job->rows;
    if (std::uint8_t* out = job->sampler->Row(y)) JpegRowToBgrx(job, out);
  }
  jpeg_finish_decompress(jpeg);
  return true;
}

bool ReadJpeg(const std::string& path, const ConvertSettings& settings, Picture* picture,
              Failure* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return CannotOpen(path, error);
  auto job = std::make_unique<JpegJob>(settings);
  const bool whole = DecodeJpeg(file, job.get());
  jpeg_destroy_decompress(&job->jpeg);
  std::fclose(file);
  if (!job->sampler || job->rows == 0) {
    Undecodable(path, job->errors.message[0] ? job->errors.message : "no picture in it", error);
    return false;
  }
  if (!whole)
    picture->warning = PartWarning(path, job->errors.message);
  else if (job->errors.warned)
    picture->warning = PartWarning(path, job->errors.first_warning);
  picture->frame = job->sampler->Finish(path);
  return true;
}

// --- PNG ----------------------------------------------------------------------------------

// PNG is read progressively, as data comes: a file cut short has given every row its data holds.
struct PngJob {
  explicit PngJob(const ConvertSettings& wanted) : settings(wanted) {}
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::jmp_buf jump;
  std::string message;
  const ConvertSettings& settings;
  std::unique_ptr<PictureSampler> sampler;
  // Interlaced pictures only: the passes are combined here, in the kept rows at full width.
  Pixels kept_rows;
  std::vector<int> kept_row_slot;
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
  job->sampler = std::make_unique<PictureSampler>(job->width, job->height, 1, job->settings);
  if (job->interlaced) {
    job->kept_row_slot.assign(static_cast<std::size_t>(job->height), -1);
    int kept = 0;
    for (int y = 0; y < job->height; ++y)
      if (job->sampler->Row(y)) job->kept_row_slot[static_cast<std::size_t>(y)] = kept++;
    if (static_cast<long long>(job->width) * kept > kMaxInterlacedPixels)
      png_error(png, "an interlaced picture too large to decode");
    job->kept_rows.assign(static_cast<std::size_t>(job->width) * 4 * kept, kMissingGrey);
  }
}

void PngRow(png_structp png, png_bytep row, png_uint_32 number, int) {
  auto* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
  if (row == nullptr || number >= static_cast<png_uint_32>(job->height)) return;
  ++job->rows_read;
  if (!job->interlaced) {
    job->sampler->AddRow(static_cast<int>(number), row);
    return;
  }
  const int slot = job->kept_row_slot[number];
  if (slot >= 0)
    png_progressive_combine_row(
        png, job->kept_rows.data() + static_cast<std::size_t>(job->width) * 4 * slot, row);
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

bool ReadPng(const std::string& path, const ConvertSettings& settings, Picture* picture,
             Failure* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return CannotOpen(path, error);
  auto job = std::make_unique<PngJob>(settings);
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
      if (const int slot = job->kept_row_slot[static_cast<std::size_t>(y)]; slot >= 0)
        job->sampler->AddRow(
            y, job->kept_rows.data() + static_cast<std::size_t>(job->width) * 4 * slot);
  if (!whole) picture->warning = PartWarning(path, job->message);
  picture->frame = job->sampler->Finish(path);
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

bool ReadJpegOrPng(const std::string& path, PictureType type, const ConvertSettings& settings,
                   Picture* picture, Failure* error) {
  try {
    return type == PictureType::kJpeg ? ReadJpeg(path, settings, picture, error)
                                      : ReadPng(path, settings, picture, error);
  } catch (const std::bad_alloc&) {
    error->Set("the picture '" + path + "' is too large to decode", kxeUnreadable);
    return false;
  }
}

}  // namespace cardlib
