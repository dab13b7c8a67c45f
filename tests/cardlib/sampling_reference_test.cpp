// One picture, one frame: whatever way a picture comes (a PNG, a JPEG, an image sequence, a
// lossless video, an interlaced one) and whatever its size, the station's frame is the nearest
// pixel pick below, made on the picture's own decoded pixels. The pick is written out here on
// its own, and the pixels are decoded here by another route, so that one source pixel of error
// on any path shows.
#include <gtest/gtest.h>

// libjpeg's header needs FILE and size_t declared first.
#include <cstdio>
#include <cstring>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cardlib/conversion_check.h"
#include "kx_fixture.h"
#include "test_media.h"

namespace cardlib_test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The station's framing: the window starts this many source pixels right and down.
struct Framing {
  int h, v;
};
constexpr Framing kStationFraming{4, 2};

// A decoded picture: 3 bytes a pixel, red, green, blue, rows top-down. Only the rows the pick
// takes need to be there; the others may be left empty.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::vector<std::uint8_t>> rows;
  bool interlaced = false;
};

// The nearest pick, for the whole source scaled into 320 x 240: output column x takes the source
// column under its centre in the window moved right by the framing, the last column where that
// lies past the source's edge.
int PickColumn(int x, int width, Framing framing) {
  return std::min(framing.h + (2 * x + 1) * width / (2 * kWidth), width - 1);
}

// Rows likewise; a source at least twice as high as the frame gives one field, its even rows,
// numbered from 0 as lines, and the framing moves the window down by half its rows in lines.
int PickRow(int y, int height, Framing framing) {
  if (height < 2 * kHeight)
    return std::min(framing.v + (2 * y + 1) * height / (2 * kHeight), height - 1);
  const int first_line = (framing.v + 1) / 2;
  const int end_line = (framing.v + height + 1) / 2;
  const int lines = end_line - first_line;
  const int line_count = (height + 1) / 2;
  const int line =
      std::min({first_line + (2 * y + 1) * lines / (2 * kHeight), end_line - 1, line_count - 1});
  return 2 * line;
}

// The frame the station should show, 24 bits, top-down, blue green red.
std::vector<std::uint8_t> Expected(const Decoded& picture, Framing framing) {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    const std::vector<std::uint8_t>& row =
        picture.rows[static_cast<std::size_t>(PickRow(y, picture.height, framing))];
    for (int x = 0; x < kWidth; ++x) {
      const std::uint8_t* p =
          &row[static_cast<std::size_t>(PickColumn(x, picture.width, framing)) * 3];
      std::uint8_t* out = &frame[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      out[0] = p[2], out[1] = p[1], out[2] = p[0];
    }
  }
  return frame;
}

// Which rows the pick takes from a picture of that height, at either framing used here.
std::vector<bool> RowsTaken(int height) {
  std::vector<bool> taken(static_cast<std::size_t>(height), false);
  for (const Framing framing : {kStationFraming, Framing{5, 3}})
    for (int y = 0; y < kHeight; ++y)
      taken[static_cast<std::size_t>(PickRow(y, height, framing))] = true;
  return taken;
}

int DarkPixels(const std::vector<std::uint8_t>& frame) {
  int dark = 0;
  for (std::size_t i = 2; i < frame.size(); i += 3) dark += frame[i] <= 60;
  return dark;
}

// Fine stripes both ways and sharp edges: the red channel, which decides the count, is dark on
// every third column of every other row band and changes at each source pixel; every pixel
// differs from its neighbours in every channel. `phase` moves it, for pictures of a sequence.
void PatternRow(int y, int width, int phase, std::uint8_t* out) {
  for (int x = 0; x < width; ++x, out += 3) {
    const int u = x + phase;
    const bool dark = (u % 3 == 0) != ((y / 2) % 2 == 0);
    out[0] = static_cast<std::uint8_t>(dark ? (u * 7 + y * 3) % 50 : 100 + (u * 13 + y * 5) % 156);
    out[1] = static_cast<std::uint8_t>((u * 37 + y * 11) & 0xFF);
    out[2] = static_cast<std::uint8_t>((u ^ y) & 0xFF);
  }
}

Decoded PatternPicture(int width, int height, int phase) {
  Decoded picture{width, height, {}, false};
  const std::vector<bool> taken = RowsTaken(height);
  picture.rows.resize(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    if (!taken[static_cast<std::size_t>(y)]) continue;
    picture.rows[static_cast<std::size_t>(y)].resize(static_cast<std::size_t>(width) * 3);
    PatternRow(y, width, phase, picture.rows[static_cast<std::size_t>(y)].data());
  }
  return picture;
}

// Written a row at a time, so that an 8000 x 8000 picture never sits whole in memory.
void WritePng(const std::string& path, int width, int height, int phase) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  ASSERT_FALSE(setjmp(png_jmpbuf(png))) << "libpng failed on " << path;
  png_init_io(png, file);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    PatternRow(y, width, phase, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// A 24-bit BMP, rows bottom-up and padded to four bytes, as GStreamer's picture decoders read it
// (they give RGB, which reaches the station without a whole-frame conversion).
void WriteBmp(const std::string& path, int width, int height) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  const std::uint32_t row_bytes = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
  const std::uint32_t pixels = row_bytes * static_cast<std::uint32_t>(height);
  std::uint8_t header[54] = {'B', 'M'};
  const auto put32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(2, 54 + pixels);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  header[26] = 1;   // planes
  header[28] = 24;  // bits per pixel
  put32(34, pixels);
  std::fwrite(header, 1, sizeof header, file);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * 3), row(row_bytes, 0);
  for (int y = height - 1; y >= 0; --y) {
    PatternRow(y, width, 0, rgb.data());
    for (int x = 0; x < width; ++x) {
      row[static_cast<std::size_t>(x) * 3] = rgb[static_cast<std::size_t>(x) * 3 + 2];
      row[static_cast<std::size_t>(x) * 3 + 1] = rgb[static_cast<std::size_t>(x) * 3 + 1];
      row[static_cast<std::size_t>(x) * 3 + 2] = rgb[static_cast<std::size_t>(x) * 3];
    }
    std::fwrite(row.data(), 1, row.size(), file);
  }
  std::fclose(file);
}

void WriteJpeg(const std::string& path, int width, int height) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  jpeg_compress_struct jpeg{};
  jpeg_error_mgr errors{};
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_compress(&jpeg);
  jpeg_stdio_dest(&jpeg, file);
  jpeg.image_width = static_cast<JDIMENSION>(width);
  jpeg.image_height = static_cast<JDIMENSION>(height);
  jpeg.input_components = 3;
  jpeg.in_color_space = JCS_RGB;
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, 90, TRUE);
  jpeg_start_compress(&jpeg, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  while (jpeg.next_scanline < jpeg.image_height) {
    PatternRow(static_cast<int>(jpeg.next_scanline), width, 0, row.data());
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&jpeg, rows, 1);
  }
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  std::fclose(file);
}

// The same JPEG through the same decoder, whole, as the photo it is: libjpeg's own colour
// conversion and upsampling, every row decoded, the ones the pick takes kept.
Decoded DecodeJpeg(const std::string& path) {
  Decoded picture;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return picture;
  jpeg_decompress_struct jpeg{};
  jpeg_error_mgr errors{};
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&jpeg);
  jpeg_stdio_src(&jpeg, file);
  jpeg_read_header(&jpeg, TRUE);
  jpeg.out_color_space = JCS_RGB;
  jpeg_start_decompress(&jpeg);
  picture.width = static_cast<int>(jpeg.output_width);
  picture.height = static_cast<int>(jpeg.output_height);
  const std::vector<bool> taken = RowsTaken(picture.height);
  picture.rows.resize(static_cast<std::size_t>(picture.height));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(picture.width) * 3);
  while (jpeg.output_scanline < jpeg.output_height) {
    const std::size_t y = jpeg.output_scanline;
    JSAMPROW rows[] = {row.data()};
    jpeg_read_scanlines(&jpeg, rows, 1);
    if (taken[y]) picture.rows[y] = row;
  }
  jpeg_finish_decompress(&jpeg);
  jpeg_destroy_decompress(&jpeg);
  std::fclose(file);
  return picture;
}

// Every frame of a video file, decoded by GStreamer and converted to RGB whole, at its size.
std::vector<Decoded> DecodeVideo(const std::string& path) {
  std::vector<Decoded> frames;
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "filesrc name=src ! decodebin ! videoconvert ! video/x-raw,format=RGB ! "
      "appsink name=sink sync=false",
      &error);
  if (pipeline == nullptr || error != nullptr) {
    ADD_FAILURE() << (error ? error->message : "no pipeline");
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    return frames;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  g_object_set(src, "location", path.c_str(), nullptr);
  gst_object_unref(src);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const auto guard = std::chrono::steady_clock::now() + 120s;
  while (!gst_app_sink_is_eos(GST_APP_SINK(sink))) {
    if (std::chrono::steady_clock::now() > guard) {
      ADD_FAILURE() << "decoding " << path << " took longer than 120 s";
      break;
    }
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
    if (sample == nullptr) continue;
    GstVideoInfo info;
    GstVideoFrame frame;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      Decoded decoded{info.width, info.height, {}, GST_VIDEO_INFO_IS_INTERLACED(&info)};
      const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
      for (int y = 0; y < info.height; ++y)
        decoded.rows.emplace_back(data + static_cast<std::ptrdiff_t>(y) * stride,
                                  data + static_cast<std::ptrdiff_t>(y) * stride + info.width * 3);
      frames.push_back(std::move(decoded));
      gst_video_frame_unmap(&frame);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return frames;
}

void ApplyStation(Framing framing) {
  ASSERT_EQ(kxSetHorizontalFilter(0), 0) << kxLastError();
  ASSERT_EQ(kxSetVideoFraming(framing.h, framing.v), 0) << kxLastError();
  ASSERT_EQ(kxSetImageFlip(0), 0) << kxLastError();
  ASSERT_EQ(kxSetImageFormat(4), 0) << kxLastError();
}

// The next frame; a grab that times out is tried again (frames come late under the
// sanitizers), within a hang guard.
bool Grab(FrameBuffer* frame) {
  const auto guard = std::chrono::steady_clock::now() + 30s;
  while (kxGrabImage(frame->Bits()) != 0) {
    if (kxSourceEnded() || std::chrono::steady_clock::now() > guard) {
      ADD_FAILURE() << "no frame: " << kxLastError();
      return false;
    }
  }
  return true;
}

// Compares one grabbed frame with the pick; says where the first difference is.
void ExpectFrame(const std::vector<std::uint8_t>& seen, const std::vector<std::uint8_t>& wanted) {
  ASSERT_EQ(seen.size(), wanted.size());
  const auto [a, b] = std::mismatch(seen.begin(), seen.end(), wanted.begin());
  if (a == seen.end()) return;
  const std::size_t pixel = static_cast<std::size_t>(a - seen.begin()) / 3;
  ADD_FAILURE() << "first different pixel at x " << pixel % kWidth << ", y " << pixel / kWidth
                << "; dark pixels " << DarkPixels(seen) << " against " << DarkPixels(wanted);
}

enum class Kind { kPng, kJpeg, kBmp, kPngSequence, kVideo };

struct ReferenceCase {
  const char* name;
  Kind kind;
  int width, height;
  // Videos: what GStreamer makes them of, before the encoder.
  std::string video = "";
  int frames = 1;
  bool interlaced = false;
};

void PrintTo(const ReferenceCase& c, std::ostream* os) {
  *os << c.name;
}

class CardlibReference : public KxTest, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(CardlibReference, EveryFrameIsTheNearestPickOfItsDecodedPixels) {
  const ReferenceCase c = GetParam();
  TempDir dir;
  std::string source;
  std::vector<Decoded> pictures;  // what each frame is made of, in order
  switch (c.kind) {
    case Kind::kPng:
      source = dir.File("pattern.png");
      ASSERT_NO_FATAL_FAILURE(WritePng(source, c.width, c.height, 0));
      pictures.push_back(PatternPicture(c.width, c.height, 0));
      break;
    case Kind::kBmp:
      source = dir.File("pattern.bmp");
      ASSERT_NO_FATAL_FAILURE(WriteBmp(source, c.width, c.height));
      pictures.push_back(PatternPicture(c.width, c.height, 0));
      break;
    case Kind::kJpeg:
      source = dir.File("pattern.jpg");
      ASSERT_NO_FATAL_FAILURE(WriteJpeg(source, c.width, c.height));
      pictures.push_back(DecodeJpeg(source));
      break;
    case Kind::kPngSequence:
      for (int i = 0; i < c.frames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "image-%03d.png", i);
        ASSERT_NO_FATAL_FAILURE(WritePng(dir.File(name), c.width, c.height, i));
        pictures.push_back(PatternPicture(c.width, c.height, i));
      }
      source = dir.File("image-%03d.png");
      break;
    case Kind::kVideo:
      source = dir.File("pattern.mkv");
      ASSERT_NO_FATAL_FAILURE(Encode(c.video + " ! matroskamux ! filesink name=sink", "", source));
      pictures = DecodeVideo(source);
      ASSERT_EQ(pictures.size(), static_cast<std::size_t>(c.frames));
      ASSERT_EQ(pictures[0].interlaced, c.interlaced);
      ASSERT_EQ(pictures[0].width, c.width);
      ASSERT_EQ(pictures[0].height, c.height);
      break;
  }
  ASSERT_FALSE(pictures.empty());
  ASSERT_EQ(pictures[0].width, c.width);
  ASSERT_NO_FATAL_FAILURE(Open(source, /*unpaced=*/true));
  ASSERT_NO_FATAL_FAILURE(ApplyStation(kStationFraming));
  FrameBuffer frame(kWidth, kHeight, 3);
  const bool still = c.kind == Kind::kPng || c.kind == Kind::kJpeg || c.kind == Kind::kBmp;
  const std::size_t grabs = still ? 2 : pictures.size();
  for (std::size_t i = 0; i < grabs; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    ASSERT_TRUE(Grab(&frame));
    ASSERT_NO_FATAL_FAILURE(
        ExpectFrame(frame.Pixels(), Expected(pictures[still ? 0 : i], kStationFraming)));
  }
  // The framing moved by one source pixel each way after the picture was read: the frame
  // follows it exactly (left out on the largest, which it would only read a third time).
  if (!still || c.width > 2000) return;
  SCOPED_TRACE("framing moved");
  ASSERT_NO_FATAL_FAILURE(ApplyStation(Framing{5, 3}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Grab(&frame));
    ASSERT_NO_FATAL_FAILURE(ExpectFrame(frame.Pixels(), Expected(pictures[0], Framing{5, 3})));
  }
}

// A moving zone plate: rings that get finer towards the edges, finer than a pixel at the
// corners, and move from frame to frame.
std::string ZonePlate(const char* format, int width, int height, int frames, const char* extra,
                      const char* encoder) {
  char text[512];
  std::snprintf(text, sizeof text,
                "videotestsrc pattern=zone-plate kx2=40 ky2=40 kt=7 num-buffers=%d ! "
                "video/x-raw,format=%s,width=%d,height=%d%s,framerate=30/1 ! %s",
                frames, format, width, height, extra, encoder);
  return text;
}

ReferenceCase Video(const char* name, const char* format, int width, int height, int frames,
                    const char* extra = "") {
  return ReferenceCase{name,
                       Kind::kVideo,
                       width,
                       height,
                       ZonePlate(format, width, height, frames, extra, "avenc_ffv1"),
                       frames,
                       *extra != '\0'};
}

// Raw frames as cards and webcams give them (packed 4:2:2), stored as they are.
ReferenceCase RawVideo(const char* name, const char* format, int width, int height, int frames) {
  return ReferenceCase{
      name,   Kind::kVideo, width, height, ZonePlate(format, width, height, frames, "", "identity"),
      frames, false};
}

// Lossy videos: the reference decodes the same file with the same decoder, so its pixels are
// the station's too. H.264 comes out as limited-range BT.709 4:2:0, MJPEG as full-range BT.601;
// High10 H.264 and Main10 H.265 as 10-bit 4:2:0, which must not be cut to 8 bits before RGB.
ReferenceCase LossyVideo(const char* name, int width, int height, int frames, const char* encoder,
                         const char* format = "I420") {
  return ReferenceCase{
      name,   Kind::kVideo, width, height, ZonePlate(format, width, height, frames, "", encoder),
      frames, false};
}

// Coloured 4:2:0 videos, where the two chroma planes taken the wrong way round would show:
// videotestsrc's colour bars (red, green, blue, their mixes), its sweep of every hue and
// saturation, and a solid skin tone.
ReferenceCase ColourVideo(const char* name, const char* pattern, int frames, const char* encoder) {
  char text[512];
  std::snprintf(text, sizeof text,
                "videotestsrc %s num-buffers=%d ! "
                "video/x-raw,format=I420,width=640,height=480,framerate=30/1 ! %s",
                pattern, frames, encoder);
  return ReferenceCase{name, Kind::kVideo, 640, 480, text, frames, false};
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CardlibReference,
    ::testing::Values(
        ReferenceCase{"png_320x240", Kind::kPng, 320, 240},
        ReferenceCase{"png_640x480", Kind::kPng, 640, 480},
        ReferenceCase{"png_1280x720", Kind::kPng, 1280, 720},
        ReferenceCase{"png_1920x1080", Kind::kPng, 1920, 1080},
        ReferenceCase{"png_odd_1001x777", Kind::kPng, 1001, 777},
        ReferenceCase{"png_8000x8000", Kind::kPng, 8000, 8000},
        ReferenceCase{"jpeg_320x240", Kind::kJpeg, 320, 240},
        ReferenceCase{"jpeg_640x480", Kind::kJpeg, 640, 480},
        ReferenceCase{"jpeg_1280x720", Kind::kJpeg, 1280, 720},
        ReferenceCase{"jpeg_1920x1080", Kind::kJpeg, 1920, 1080},
        ReferenceCase{"jpeg_odd_1001x777", Kind::kJpeg, 1001, 777},
        ReferenceCase{"jpeg_8000x8000", Kind::kJpeg, 8000, 8000},
        ReferenceCase{"bmp_odd_1001x777", Kind::kBmp, 1001, 777},
        ReferenceCase{"bmp_1920x1080", Kind::kBmp, 1920, 1080},
        ReferenceCase{"png_sequence_1280x720", Kind::kPngSequence, 1280, 720, "", 4},
        Video("ffv1_i420_320x240", "I420", 320, 240, 12),
        Video("ffv1_i420_640x480", "I420", 640, 480, 12),
        Video("ffv1_i420_1280x720", "I420", 1280, 720, 8),
        Video("ffv1_i420_1920x1080", "I420", 1920, 1080, 4),
        Video("ffv1_i420_odd_1001x777", "I420", 1001, 777, 6),
        Video("ffv1_y444_1280x720", "Y444", 1280, 720, 5),
        Video("ffv1_y42b_odd_1001x777", "Y42B", 1001, 777, 4),
        RawVideo("raw_yuy2_720x480", "YUY2", 720, 480, 6),
        RawVideo("raw_yuy2_odd_641x479", "YUY2", 641, 479, 4),
        RawVideo("raw_uyvy_1280x720", "UYVY", 1280, 720, 4),
        Video("ffv1_bgrx_1280x720", "BGRx", 1280, 720, 5),
        Video("ffv1_i420_interlaced_720x480", "I420", 720, 480, 8, ",interlace-mode=interleaved"),
        LossyVideo("h264_1920x1080", 1920, 1080, 6, "x264enc speed-preset=ultrafast key-int-max=3"),
        LossyVideo("h264_cropped_1002x778", 1002, 778, 4, "x264enc speed-preset=ultrafast"),
        LossyVideo("mjpeg_1280x720", 1280, 720, 4, "jpegenc quality=85"),
        LossyVideo("h264_high10_1280x720", 1280, 720, 6,
                   "x264enc speed-preset=ultrafast key-int-max=3", "I420_10LE"),
        LossyVideo("h265_main10_1280x720", 1280, 720, 4,
                   "x265enc speed-preset=ultrafast ! h265parse", "I420_10LE"),
        ColourVideo("mjpeg_colour_bars", "pattern=smpte", 3, "jpegenc quality=85"),
        ColourVideo("h264_colour_sweep", "pattern=colors", 3, "x264enc speed-preset=ultrafast"),
        ColourVideo("mjpeg_skin_tone", "pattern=solid-color foreground-color=0xffe0ac69", 3,
                    "jpegenc quality=85")),
    [](const auto& p) { return std::string(p.param.name); });

// A GStreamer that turns a YUV layout into RGB otherwise than the station's own conversion (here
// a coefficient planted in the station's) is found out before the first frame: that layout goes
// whole, it is counted, and the frames are still the pick of the full-size RGB conversion.
TEST_F(KxTest, ALayoutConvertedOtherwiseHereGoesWholeAndCountsTheSame) {
  TempDir dir;
  const std::string source = dir.File("pattern.mkv");
  ASSERT_NO_FATAL_FAILURE(
      Encode(ZonePlate("YUY2", 720, 480, 3, "", "identity") + " ! matroskamux ! filesink name=sink",
             "", source));
  const std::vector<Decoded> pictures = DecodeVideo(source);
  ASSERT_EQ(pictures.size(), 3u);
  struct Restore {
    ~Restore() { cardlib::PlantMatrixBiasForTest(0); }
  } restore;
  for (const int bias : {0, 3}) {
    SCOPED_TRACE(testing::Message() << "planted bias " << bias);
    cardlib::PlantMatrixBiasForTest(bias);
    ASSERT_NO_FATAL_FAILURE(Open(source, /*unpaced=*/true));
    ASSERT_NO_FATAL_FAILURE(ApplyStation(kStationFraming));
    FrameBuffer frame(kWidth, kHeight, 3);
    for (const Decoded& picture : pictures) {
      ASSERT_TRUE(Grab(&frame));
      ASSERT_NO_FATAL_FAILURE(ExpectFrame(frame.Pixels(), Expected(picture, kStationFraming)));
    }
    EXPECT_EQ(kxWholeFrameFallbacks(), bias == 0 ? 0 : 1);
    kxExit();
  }
}

// The same picture gives the same frame, and so the same count, as a PNG and as a lossless
// video made of that PNG.
TEST_F(KxTest, APictureCountsAlikeAsAPngAndAsALosslessVideo) {
  TempDir dir;
  const std::string png = dir.File("pattern.png");
  ASSERT_NO_FATAL_FAILURE(WritePng(png, 1280, 720, 0));
  const std::string video = dir.File("pattern.mkv");
  ASSERT_NO_FATAL_FAILURE(Encode(
      "filesrc name=src ! pngdec ! imagefreeze num-buffers=3 ! videoconvert ! "
      "video/x-raw,format=BGRx,framerate=30/1 ! avenc_ffv1 ! matroskamux ! filesink name=sink",
      png, video));
  std::vector<std::vector<std::uint8_t>> frames;
  for (const std::string& source : {png, video}) {
    SCOPED_TRACE(source);
    ASSERT_NO_FATAL_FAILURE(Open(source, /*unpaced=*/true));
    ASSERT_NO_FATAL_FAILURE(ApplyStation(kStationFraming));
    FrameBuffer frame(kWidth, kHeight, 3);
    ASSERT_TRUE(Grab(&frame));
    frames.push_back(frame.Pixels());
    kxExit();
  }
  EXPECT_EQ(DarkPixels(frames[0]), DarkPixels(frames[1]));
  EXPECT_EQ(frames[0], frames[1]);
  EXPECT_EQ(frames[0], Expected(PatternPicture(1280, 720, 0), kStationFraming));
}

}  // namespace
}  // namespace cardlib_test
