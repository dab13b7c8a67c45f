// A decoder's 4:2:0 frame is turned into RGB here only where the frame takes a pixel; each such
// pixel must come out exactly as GStreamer's videoconvert makes it for the whole frame. Checked
// against the real element over every (Y, Cb, Cr) triple, for each colorimetry a decoder gives.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cardlib/frame_convert.h"
#include "cardlib/planar_yuv.h"
#include "cardlib/sample_grid.h"
#include "cardlib/yuv_matrix.h"

namespace {

// A 4:2:0 picture in GStreamer's layout for its caps.
struct Planar {
  GstVideoInfo info;
  std::vector<std::uint8_t> bytes;
  std::uint8_t* Plane(int component) {
    return bytes.data() + GST_VIDEO_INFO_COMP_OFFSET(&info, component);
  }
  int Stride(int component) const { return GST_VIDEO_INFO_COMP_STRIDE(&info, component); }
};

Planar MakePlanar(const std::string& caps_text) {
  gst_init(nullptr, nullptr);
  Planar picture;
  GstCaps* caps = gst_caps_from_string(caps_text.c_str());
  EXPECT_TRUE(caps && gst_video_info_from_caps(&picture.info, caps)) << caps_text;
  if (caps) gst_caps_unref(caps);
  picture.bytes.assign(GST_VIDEO_INFO_SIZE(&picture.info), 0);
  return picture;
}

// Every (Cb, Cr) pair once per 2 x 2 block, 64 times over, and in each block four successive Y
// values, so that the 4096 x 4096 picture holds all 2^24 triples.
void FillEveryTriple(Planar* picture) {
  const int width = GST_VIDEO_INFO_WIDTH(&picture->info);
  const int chroma_width = width / 2;
  for (int cy = 0; cy < chroma_width; ++cy)
    for (int cx = 0; cx < chroma_width; ++cx) {
      const int block = cy * chroma_width + cx;
      picture->Plane(GST_VIDEO_COMP_U)[cy * picture->Stride(GST_VIDEO_COMP_U) + cx] =
          static_cast<std::uint8_t>(block & 0xff);
      picture->Plane(GST_VIDEO_COMP_V)[cy * picture->Stride(GST_VIDEO_COMP_V) + cx] =
          static_cast<std::uint8_t>((block >> 8) & 0xff);
      const int first_y = (block >> 16) * 4;
      std::uint8_t* y = picture->Plane(GST_VIDEO_COMP_Y);
      const int stride = picture->Stride(GST_VIDEO_COMP_Y);
      y[(2 * cy) * stride + 2 * cx] = static_cast<std::uint8_t>(first_y);
      y[(2 * cy) * stride + 2 * cx + 1] = static_cast<std::uint8_t>(first_y + 1);
      y[(2 * cy + 1) * stride + 2 * cx] = static_cast<std::uint8_t>(first_y + 2);
      y[(2 * cy + 1) * stride + 2 * cx + 1] = static_cast<std::uint8_t>(first_y + 3);
    }
}

// Y', Cb and Cr of every pixel their own, in 4:4:4: pixel i of the 4096 x 4096 picture holds
// the triple i.
void FillEveryTriple444(Planar* picture) {
  const int width = GST_VIDEO_INFO_WIDTH(&picture->info);
  const int height = GST_VIDEO_INFO_HEIGHT(&picture->info);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int i = y * width + x;
      for (const auto& [component, value] :
           {std::pair{GST_VIDEO_COMP_Y, i & 0xff}, std::pair{GST_VIDEO_COMP_U, (i >> 8) & 0xff},
            std::pair{GST_VIDEO_COMP_V, i >> 16}})
        picture->Plane(component)[y * picture->Stride(component) +
                                  x * GST_VIDEO_INFO_COMP_PSTRIDE(&picture->info, component)] =
            static_cast<std::uint8_t>(value);
    }
}

// A 4:2:2 picture (videoconvert takes at most 32767 rows) of 65536 blocks of 260 pixels, four a
// row, each with its own flat chroma, so that interpolating it changes nothing inside a block:
// block i holds Cb i & 255, Cr i >> 8 and, from its third pixel, every Y' in turn.
constexpr int kBlockWidth = 260;
void FillEveryTriple422(Planar* picture) {
  const int width = GST_VIDEO_INFO_WIDTH(&picture->info);
  const int height = GST_VIDEO_INFO_HEIGHT(&picture->info);
  const GstVideoInfo& info = picture->info;
  const auto at = [&](int component, int x, int y) -> std::uint8_t& {
    return picture->Plane(component)[y * picture->Stride(component) +
                                     x * GST_VIDEO_INFO_COMP_PSTRIDE(&info, component)];
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int block = y * (width / kBlockWidth) + x / kBlockWidth;
      at(GST_VIDEO_COMP_Y, x, y) = static_cast<std::uint8_t>(x % kBlockWidth - 2);
      if (x % 2) continue;
      at(GST_VIDEO_COMP_U, x / 2, y) = static_cast<std::uint8_t>(block & 0xff);
      at(GST_VIDEO_COMP_V, x / 2, y) = static_cast<std::uint8_t>(block >> 8);
    }
}

void FillRandom(Planar* picture, unsigned seed) {
  std::mt19937 random(seed);
  for (std::uint8_t& byte : picture->bytes) byte = static_cast<std::uint8_t>(random() & 0xff);
}

// The picture through the real videoconvert element into BGRx, rows packed.
std::vector<std::uint8_t> ThroughVideoconvert(const Planar& picture) {
  std::vector<std::uint8_t> bgrx;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time ! videoconvert ! video/x-raw,format=BGRx ! "
      "appsink name=sink sync=false",
      &error);
  if (pipeline == nullptr || error != nullptr) {
    ADD_FAILURE() << (error ? error->message : "no pipeline");
    g_clear_error(&error);
    return bgrx;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstCaps* caps = gst_video_info_to_caps(&picture.info);
  g_object_set(src, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBuffer* buffer = gst_buffer_new_memdup(picture.bytes.data(), picture.bytes.size());
  GST_BUFFER_PTS(buffer) = 0;
  gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 120 * GST_SECOND);
  GstVideoInfo info;
  GstVideoFrame frame;
  if (sample == nullptr) {
    ADD_FAILURE() << "videoconvert gave no frame";
  } else if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
             gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
    const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const std::size_t row = static_cast<std::size_t>(info.width) * 4;
    for (int y = 0; y < info.height; ++y) {
      const std::uint8_t* line = data + static_cast<std::ptrdiff_t>(y) * info.stride[0];
      bgrx.insert(bgrx.end(), line, line + row);
    }
    gst_video_frame_unmap(&frame);
  }
  if (sample) gst_sample_unref(sample);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return bgrx;
}

cardlib::YuvPlanes PlanesOf(Planar* picture, const std::uint8_t** luma) {
  void* data[GST_VIDEO_MAX_PLANES] = {};
  for (guint i = 0; i < GST_VIDEO_INFO_N_PLANES(&picture->info); ++i)
    data[i] = picture->bytes.data() + GST_VIDEO_INFO_PLANE_OFFSET(&picture->info, i);
  cardlib::YuvPlanes planes;
  EXPECT_TRUE(cardlib::YuvPlanesFor(picture->info, data, &planes, luma));
  return planes;
}

// Every pixel of the picture converted here, compared with videoconvert's; says the first
// triple that differs and how many do.
void ExpectEveryPixelAsVideoconvert(Planar* picture) {
  const std::vector<std::uint8_t> reference = ThroughVideoconvert(*picture);
  const int width = GST_VIDEO_INFO_WIDTH(&picture->info);
  const int height = GST_VIDEO_INFO_HEIGHT(&picture->info);
  ASSERT_EQ(reference.size(), static_cast<std::size_t>(width) * height * 4);
  const std::uint8_t* luma = nullptr;
  const cardlib::YuvPlanes planes = PlanesOf(picture, &luma);
  std::vector<int> columns(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) columns[static_cast<std::size_t>(x)] = x;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
  std::size_t differing = 0;
  std::string first;
  for (int y = 0; y < height; ++y) {
    cardlib::RowYuvToBgrx(luma, picture->Stride(GST_VIDEO_COMP_Y), planes, y, columns, row.data());
    const std::uint8_t* want = &reference[static_cast<std::size_t>(y) * width * 4];
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* got = &row[static_cast<std::size_t>(x) * 4];
      const std::uint8_t* wanted = want + static_cast<std::size_t>(x) * 4;
      if (std::memcmp(got, wanted, 3) == 0) continue;
      if (differing++ == 0)
        first = "Y " +
                std::to_string(luma[y * picture->Stride(GST_VIDEO_COMP_Y) + x * planes.luma_step]) +
                " at " + std::to_string(x) + "," + std::to_string(y) + ": BGR " +
                std::to_string(got[0]) + " " + std::to_string(got[1]) + " " +
                std::to_string(got[2]) + " against " + std::to_string(wanted[0]) + " " +
                std::to_string(wanted[1]) + " " + std::to_string(wanted[2]);
    }
  }
  EXPECT_EQ(differing, 0u) << "first: " << first;
}

struct Colorimetry {
  const char* name;
  const char* caps;  // range:matrix:transfer:primaries, or GStreamer's name
};

void PrintTo(const Colorimetry& c, std::ostream* os) {
  *os << c.name;
}

class YuvPixels : public ::testing::TestWithParam<Colorimetry> {
 protected:
  void SetUp() override { gst_init(nullptr, nullptr); }
};

TEST_P(YuvPixels, EveryTripleComesOutAsVideoconvertMakesIt) {
  Planar picture = MakePlanar(
      std::string("video/x-raw,format=I420,width=4096,height=4096,framerate=0/1,colorimetry=") +
      GetParam().caps);
  FillEveryTriple(&picture);
  ExpectEveryPixelAsVideoconvert(&picture);
}

// Videoconvert's general path (chroma unpacked and upsampled, then the matrix): every triple
// through it as 4:4:4 and as packed 4:2:2 whose chroma is flat within blocks.
TEST_P(YuvPixels, EveryTripleAs444ComesOutAsVideoconvertMakesIt) {
  Planar picture = MakePlanar(
      std::string("video/x-raw,format=Y444,width=4096,height=4096,framerate=0/1,colorimetry=") +
      GetParam().caps);
  FillEveryTriple444(&picture);
  ExpectEveryPixelAsVideoconvert(&picture);
}

TEST_P(YuvPixels, EveryTripleAsPacked422ComesOutAsVideoconvertMakesIt) {
  Planar picture = MakePlanar(
      std::string("video/x-raw,format=YUY2,width=1040,height=16384,framerate=0/1,colorimetry=") +
      GetParam().caps);
  FillEveryTriple422(&picture);
  ExpectEveryPixelAsVideoconvert(&picture);
}

// Decoders give these: H.264 and friends (limited range, BT.601, BT.709, BT.2020, SMPTE 240M),
// JPEG and MJPEG (full range BT.601), and full-range streams of the others.
INSTANTIATE_TEST_SUITE_P(
    Colorimetries, YuvPixels,
    ::testing::Values(Colorimetry{"bt601", "bt601"}, Colorimetry{"bt709", "bt709"},
                      Colorimetry{"bt2020", "bt2020"}, Colorimetry{"smpte240m", "smpte240m"},
                      Colorimetry{"fcc", "2:2:0:0"}, Colorimetry{"full_bt601", "1:4:0:0"},
                      Colorimetry{"full_bt709", "1:3:0:0"}, Colorimetry{"full_bt2020", "1:6:0:0"}),
    [](const auto& p) { return std::string(p.param.name); });

// Odd sizes (a chroma sample for the last column and row alone), strides wider than the row and
// YV12's swapped planes.
TEST(YuvLayouts, OddSizesAndYv12ComeOutAsVideoconvertMakesThem) {
  gst_init(nullptr, nullptr);
  for (const char* caps :
       {"video/x-raw,format=I420,width=1001,height=777,framerate=0/1,colorimetry=bt709",
        "video/x-raw,format=YV12,width=642,height=481,framerate=0/1,colorimetry=bt601",
        "video/x-raw,format=I420,width=33,height=3,framerate=0/1,colorimetry=1:4:0:0"}) {
    SCOPED_TRACE(caps);
    Planar picture = MakePlanar(caps);
    FillRandom(&picture, 7);
    ExpectEveryPixelAsVideoconvert(&picture);
  }
}

// Cards and webcams give packed 4:2:2, NV12 and 4:2:0; files 4:2:2 and 4:4:4 too. Random
// pictures, so that the chroma between samples is interpolated from every kind of neighbour, at
// odd sizes (an edge sample alone, a last odd column or row), for each siting of the chroma a
// source may announce (none said, between, cosited across, cosited both ways).
TEST(YuvLayouts, EveryLayoutAndChromaSiteComesOutAsVideoconvertMakesIt) {
  gst_init(nullptr, nullptr);
  const char* formats[] = {"YUY2", "UYVY", "YVYU", "NV12", "NV21", "Y42B", "Y444", "I420"};
  const char* sizes[] = {"width=642,height=481", "width=1001,height=777", "width=33,height=3",
                         "width=1,height=1",     "width=2,height=2",      "width=3,height=5"};
  const char* sites[] = {"", ",chroma-site=mpeg2", ",chroma-site=jpeg", ",chroma-site=dv",
                         ",chroma-site=v-cosited"};
  const char* colorimetries[] = {"bt601", "bt709", "1:4:0:0"};
  unsigned seed = 1;
  for (const char* format : formats)
    for (const char* size : sizes)
      for (const char* site : sites) {
        const std::string caps = std::string("video/x-raw,format=") + format + "," + size +
                                 ",framerate=0/1,colorimetry=" + colorimetries[seed % 3] + site;
        SCOPED_TRACE(caps);
        Planar picture = MakePlanar(caps);
        FillRandom(&picture, seed++);
        ExpectEveryPixelAsVideoconvert(&picture);
      }
}

// A random 4:2:0 picture seen two ways: as its planes, and as videoconvert's BGRx of it.
struct BothViews {
  BothViews(const char* caps, unsigned seed) : picture(MakePlanar(caps)) {
    FillRandom(&picture, seed);
    bgrx = ThroughVideoconvert(picture);
    const int width = GST_VIDEO_INFO_WIDTH(&picture.info);
    const int height = GST_VIDEO_INFO_HEIGHT(&picture.info);
    whole = {bgrx.data(), width, height, width * 4, cardlib::PixelOrder::kBGRx};
    const std::uint8_t* luma = nullptr;
    planar.planes = PlanesOf(&picture, &luma);
    planar = {
        luma,  width,   height,       picture.Stride(GST_VIDEO_COMP_Y), cardlib::PixelOrder::kYuv,
        false, nullptr, planar.planes};
  }
  Planar picture;
  std::vector<std::uint8_t> bgrx;
  cardlib::FrameView whole, planar;
};

// The frame converter on a 4:2:0 view gives what it gives on videoconvert's BGRx of the same
// picture, at settings that scale, cut, move and take one field.
TEST(YuvLayouts, TheFrameOfA420ViewIsTheFrameOfItsWholeConversion) {
  BothViews views("video/x-raw,format=I420,width=1280,height=720,framerate=0/1,colorimetry=bt709",
                  11);
  ASSERT_FALSE(views.bgrx.empty());
  const cardlib::FrameView& whole = views.whole;
  const cardlib::FrameView& planar = views.planar;

  cardlib::ConvertSettings nearest;
  nearest.filter = cardlib::ScaleFilter::kNearest;
  nearest.framing_h = 4, nearest.framing_v = 2;
  cardlib::ConvertSettings window = nearest;
  window.rect = {101, 33, 1101, 633};
  window.adapt = false;
  cardlib::ConvertSettings filtered;  // Lanczos: every tap must be among the pixels converted
  filtered.bytes_per_pixel = 4;
  cardlib::ConvertSettings field = nearest;
  field.mode = cardlib::CaptureMode::kField;
  field.field = 1;
  cardlib::FrameConverter from_whole, from_planar;
  int case_number = 0;
  for (const cardlib::ConvertSettings& settings : {nearest, window, filtered, field, nearest}) {
    SCOPED_TRACE(testing::Message() << "settings " << case_number++);
    const std::size_t size =
        static_cast<std::size_t>(settings.width) * settings.height * settings.bytes_per_pixel;
    std::vector<std::uint8_t> want(size), got(size);
    ASSERT_TRUE(from_whole.Convert(whole, settings, want.data()));
    ASSERT_TRUE(from_planar.Convert(planar, settings, got.data()));
    EXPECT_TRUE(want == got);
  }
}

// A picture that comes as 4:2:0 from a still's decoder keeps the same pixels as its BGRx.
TEST(YuvLayouts, ASampledPictureOfA420ViewKeepsTheSamePixels) {
  BothViews views("video/x-raw,format=I420,width=999,height=1501,framerate=0/1,colorimetry=bt601",
                  3);
  ASSERT_FALSE(views.bgrx.empty());
  const cardlib::FrameView& whole = views.whole;
  const cardlib::FrameView& planar = views.planar;
  cardlib::ConvertSettings settings;
  settings.filter = cardlib::ScaleFilter::kNearest;
  const cardlib::FramePtr a = cardlib::SamplePicture(whole, settings, "whole");
  const cardlib::FramePtr b = cardlib::SamplePicture(planar, settings, "planar");
  ASSERT_TRUE(a && b);
  std::vector<std::uint8_t> want(320 * 240 * 3), got(320 * 240 * 3);
  cardlib::FrameConverter converter;
  ASSERT_TRUE(converter.Convert(a->view, settings, want.data()));
  ASSERT_TRUE(converter.Convert(b->view, settings, got.data()));
  EXPECT_TRUE(want == got);
}

}  // namespace
