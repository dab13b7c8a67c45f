// The formats people have: every video codec and container and every image format the station
// plays, each made at test time with GStreamer's encoders and played through the whole library.
// A decoder that is missing is named in the reason, with the package that brings it.
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cardlib/missing_plugin.h"
#include "kx_fixture.h"
#include "test_media.h"

namespace cardlib_test {
namespace {

// Small, so that the whole table plays in seconds.
constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr int kDarkRows = 5;
constexpr int kDark = kDarkRows * (kWidth - 2 * test_image::kDarkMargin);
constexpr test_image::Rgb kBright = {230, 230, 230};
// The station's threshold: red at or below it is dark.
constexpr int kThreshold = 60;

int CountDark(const std::vector<std::uint8_t>& pixels) {
  int dark = 0;
  for (std::size_t i = 2; i < pixels.size(); i += 3) dark += pixels[i] <= kThreshold;
  return dark;
}

// The dark pixels of the next frame, or -1 when none came (the source ended).
int TryGrabDark() {
  EXPECT_EQ(kxSetImageFormat(4), 0);
  EXPECT_EQ(kxSetCaptureSize(kWidth, kHeight), 0);
  FrameBuffer frame(kWidth, kHeight, 3);
  return kxGrabImage(frame.Bits()) == 0 ? CountDark(frame.Pixels()) : -1;
}

// The dark pixels of the next frame, in a frame buffer of the media's size.
int GrabDark(int width = kWidth, int height = kHeight) {
  EXPECT_EQ(kxSetImageFormat(4), 0);
  EXPECT_EQ(kxSetCaptureSize(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)),
            0);
  FrameBuffer frame(width, height, 3);
  if (kxGrabImage(frame.Bits()) != 0) {
    ADD_FAILURE() << "no frame: " << kxLastError();
    return -1;
  }
  return CountDark(frame.Pixels());
}

// The picture every case shows: five dark rows on a bright ground.
QImage Picture() {
  return test_image::DarkPixels(kWidth, kHeight, kDark, kBright);
}

struct FormatCase {
  const char* name;
  const char* file;  // its extension says what the station takes it for
  // Reads the picture as a PNG from "src" and writes the medium to "sink".
  const char* encode;
  int tolerance;  // dark pixels the codec may add or lose at block edges
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

// Five frames of the picture, in I420 as the video encoders take it.
#define FRAMES                                                              \
  "filesrc name=src ! pngdec ! imagefreeze num-buffers=5 ! videoconvert ! " \
  "video/x-raw,format=I420,framerate=30/1 ! "
// One picture, in the format the image encoder chooses.
#define IMAGE "filesrc name=src ! pngdec ! videoconvert ! "

constexpr int kLossy = kDark / 10;

const FormatCase kFormats[] = {
    {"H264_MP4", "h264.mp4", FRAMES "x264enc ! h264parse ! mp4mux ! filesink name=sink", kLossy},
    {"H264_AVI", "h264.avi", FRAMES "x264enc ! h264parse ! avimux ! filesink name=sink", kLossy},
    {"H265_MKV", "h265.mkv", FRAMES "x265enc ! h265parse ! matroskamux ! filesink name=sink",
     kLossy},
    {"MPEG4_MOV", "mpeg4.mov", FRAMES "avenc_mpeg4 bitrate=2000000 ! qtmux ! filesink name=sink",
     kLossy},
    {"MPEG4_AVI", "mpeg4.avi", FRAMES "avenc_mpeg4 bitrate=2000000 ! avimux ! filesink name=sink",
     kLossy},
    {"MJPEG_AVI", "mjpeg.avi", FRAMES "jpegenc quality=95 ! avimux ! filesink name=sink", kLossy},
    {"VP8_WEBM", "vp8.webm", FRAMES "vp8enc ! webmmux ! filesink name=sink", kLossy},
    {"VP9_WEBM", "vp9.webm", FRAMES "vp9enc ! webmmux ! filesink name=sink", kLossy},
    {"VP9_MKV", "vp9.mkv", FRAMES "vp9enc ! matroskamux ! filesink name=sink", kLossy},
    {"Theora_Ogg", "theora.ogg", FRAMES "theoraenc ! oggmux ! filesink name=sink", kLossy},
    {"PNG", "picture.png", IMAGE "pngenc ! filesink name=sink", 0},
    {"PNG16", "picture16.png", IMAGE "video/x-raw,format=GRAY16_BE ! pngenc ! filesink name=sink",
     0},
    {"JPEG", "picture.jpg", IMAGE "jpegenc quality=95 ! filesink name=sink", kLossy},
    {"BMP", "picture.bmp", IMAGE "avenc_bmp ! filesink name=sink", 0},
    {"TIFF", "picture.tiff", IMAGE "avenc_tiff ! filesink name=sink", 0},
    {"WebP", "picture.webp", IMAGE "webpenc lossless=true ! filesink name=sink", 0},
    {"PNM", "picture.pnm", IMAGE "pnmenc ! filesink name=sink", 0},
};

#undef FRAMES
#undef IMAGE

class CardlibFormat : public KxTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(CardlibFormat, ShowsItsPictureWithItsDarkPixels) {
  const FormatCase c = GetParam();
  TempDir dir;
  const std::string png = dir.File("source.png");
  const std::string medium = dir.File(c.file);
  ASSERT_NO_FATAL_FAILURE(test_image::Write(Picture(), png));
  ASSERT_NO_FATAL_FAILURE(Encode(c.encode, png, medium));
  ASSERT_NO_FATAL_FAILURE(Open(medium, /*unpaced=*/true));
  EXPECT_NEAR(GrabDark(), kDark, c.tolerance) << c.file;
}

INSTANTIATE_TEST_SUITE_P(Formats, CardlibFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& test) { return std::string(test.param.name); });

class CardlibCmykJpeg : public KxTest, public ::testing::WithParamInterface<CmykLayout> {};

// Each layout as photo editors and print tools write it; YCCK once ended the station.
TEST_P(CardlibCmykJpeg, ShowsItsBlackInk) {
  TempDir dir;
  const std::string path = dir.File("print.jpg");
  ASSERT_NO_FATAL_FAILURE(WriteCmykJpeg(path, Picture(), GetParam()));
  ASSERT_NO_FATAL_FAILURE(Open(path));
  EXPECT_NEAR(GrabDark(), kDark, kLossy);
}

}  // namespace

// The layout's name, for the test's name and its parameter (beside the enumeration, where gtest
// looks for it).
void PrintTo(CmykLayout layout, std::ostream* os) {
  static const char* const kNames[] = {"Adobe", "AdobeSubsampled", "Ycck", "Plain"};
  *os << kNames[static_cast<int>(layout)];
}

namespace {

std::string LayoutName(const ::testing::TestParamInfo<CmykLayout>& info) {
  return ::testing::PrintToString(info.param);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CardlibCmykJpeg,
                         ::testing::Values(CmykLayout::kAdobe, CmykLayout::kAdobeSubsampled,
                                           CmykLayout::kYcck, CmykLayout::kPlain),
                         LayoutName);

using CardlibImage = KxTest;

TEST_F(CardlibImage, StillGifRepeatsItsPicture) {
  TempDir dir;
  const std::string path = dir.File("still.gif");
  ASSERT_NO_FATAL_FAILURE(WriteGif(path, {Picture()}));
  ASSERT_NO_FATAL_FAILURE(Open(path, /*unpaced=*/true));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GrabDark(), kDark) << "frame " << i;
}

TEST_F(CardlibImage, AnimatedGifPlaysEachPictureInOrder) {
  TempDir dir;
  const std::string path = dir.File("animated.gif");
  const int columns = kWidth - 2 * test_image::kDarkMargin;
  const std::vector<int> counts = {columns, 3 * columns, 2 * columns};
  std::vector<QImage> pictures;
  for (int dark : counts)
    pictures.push_back(test_image::DarkPixels(kWidth, kHeight, dark, kBright));
  ASSERT_NO_FATAL_FAILURE(WriteGif(path, pictures));
  ASSERT_NO_FATAL_FAILURE(Open(path, /*unpaced=*/true));
  std::vector<int> seen;
  for (std::size_t i = 0; i < counts.size(); ++i) seen.push_back(GrabDark());
  EXPECT_EQ(seen, counts);
}

// Paced, each picture stays for its own delay (0 and 1 hundredths count as 10, as browsers show
// them), and the animation ends after its last picture instead of looping. Only the lower bound
// of the time is checked: a busy machine can be slower, never faster.
TEST_F(CardlibImage, AnimatedGifKeepsItsPaceThenEnds) {
  TempDir dir;
  // Named like a still: the content makes it an animation.
  const std::string path = dir.File("animated.png");
  const int columns = kWidth - 2 * test_image::kDarkMargin;
  const std::vector<int> counts = {columns, 3 * columns, 2 * columns, 4 * columns};
  const std::vector<int> delays = {30, 0, 1, 20};  // shown for 0.3 + 0.1 + 0.1 + 0.2 s
  std::vector<QImage> pictures;
  for (int dark : counts)
    pictures.push_back(test_image::DarkPixels(kWidth, kHeight, dark, kBright));
  ASSERT_NO_FATAL_FAILURE(WriteGif(path, pictures, delays));
  const Clock::time_point start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Open(path));
  std::vector<int> seen;
  for (int dark = TryGrabDark(); dark >= 0 && SecondsSince(start) < 20; dark = TryGrabDark())
    if (seen.empty() || seen.back() != dark) seen.push_back(dark);
  ASSERT_NE(kxSourceEnded(), 0) << "the animation never ended";
  EXPECT_GE(SecondsSince(start), 0.7) << "faster than its delays";
  EXPECT_EQ(seen, counts);
  EXPECT_STREQ(kxLastError(), "end of stream");
}

TEST_F(CardlibImage, UnpacedAnimatedGifEndsAfterItsLastPicture) {
  TempDir dir;
  const std::string path = dir.File("animated.gif");
  const int columns = kWidth - 2 * test_image::kDarkMargin;
  const std::vector<int> counts = {columns, 2 * columns};
  std::vector<QImage> pictures;
  for (int dark : counts)
    pictures.push_back(test_image::DarkPixels(kWidth, kHeight, dark, kBright));
  ASSERT_NO_FATAL_FAILURE(WriteGif(path, pictures, {500, 500}));
  const Clock::time_point start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Open(path, /*unpaced=*/true));
  EXPECT_EQ(GrabDark(), counts[0]);
  EXPECT_EQ(GrabDark(), counts[1]);
  FrameBuffer frame(kWidth, kHeight, 3);
  EXPECT_NE(kxGrabImage(frame.Bits()), 0) << "a picture after the last";
  EXPECT_NE(kxSourceEnded(), 0);
  EXPECT_LT(SecondsSince(start), 5.0) << "unpaced, the delays are not waited for";
}

TEST_F(CardlibImage, JpegIsTurnedAsItsExifOrientationSays) {
  // A bar across the top of a square picture; turned a quarter clockwise it stands at the right.
  constexpr int kSide = 64;
  constexpr int kBar = 4 * (kSide - 2 * test_image::kDarkMargin);
  TempDir dir;
  const std::string png = dir.File("source.png");
  const std::string photo = dir.File("photo.jpg");
  ASSERT_NO_FATAL_FAILURE(
      test_image::Write(test_image::DarkPixels(kSide, kSide, kBar, kBright), png));
  ASSERT_NO_FATAL_FAILURE(
      Encode("filesrc name=src ! pngdec ! videoconvert ! jpegenc quality=95 ! "
             "taginject tags=image-orientation=rotate-90 ! jifmux ! filesink name=sink",
             png, photo));
  ASSERT_NO_FATAL_FAILURE(Open(photo));
  ASSERT_EQ(kxSetImageFormat(4), 0);
  ASSERT_EQ(kxSetImageFlip(0), 0);
  ASSERT_EQ(kxSetCaptureSize(kSide, kSide), 0);
  FrameBuffer frame(kSide, kSide, 3);
  ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
  const std::vector<std::uint8_t> pixels = frame.Pixels();
  int left = kSide, right = -1, top = kSide, bottom = -1, dark = 0;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      if (PixelAt(pixels, kSide, kSide, 3, false, x, y)[0] <= kThreshold) {
        ++dark;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  EXPECT_NEAR(dark, kBar, kBar / 10);
  // Rows 20 to 23 of the picture become columns 40 to 43, counted from the left.
  EXPECT_GT(bottom - top, right - left) << "the bar still lies across";
  EXPECT_GE(left, kSide / 2) << "turned the wrong way";
}

// `jpeg` with an EXIF block that holds `orientation`, as cameras write it.
std::string WithExifOrientation(const std::string& jpeg, int orientation) {
  const unsigned char exif[] = {0xFF, 0xE1,
                                0,    34,  // APP1 and its length
                                'E',  'x',
                                'i',  'f',
                                0,    0,  // EXIF
                                'M',  'M',
                                0,    42,
                                0,    0,
                                0,    8,  // TIFF, big-endian, the first IFD at 8
                                0,    1,  // one entry:
                                0x01, 0x12,
                                0,    3,
                                0,    0,
                                0,    1,  // orientation, one SHORT,
                                0,    static_cast<unsigned char>(orientation),
                                0,    0,  // its value
                                0,    0,
                                0,    0};  // no next IFD
  return jpeg.substr(0, 2) + std::string(reinterpret_cast<const char*>(exif), sizeof exif) +
         jpeg.substr(2);
}

// Each of the eight orientations: a wide dark block at the top left of the stored picture lands
// where the upright picture has it, standing tall when the picture is turned.
TEST_F(CardlibImage, EveryExifOrientationIsApplied) {
  constexpr int kSide = 64;
  const struct {
    int orientation;
    bool right, bottom, tall;
  } cases[] = {{1, false, false, false}, {2, true, false, false}, {3, true, true, false},
               {4, false, true, false},  {5, false, false, true}, {6, true, false, true},
               {7, true, true, true},    {8, false, true, true}};
  TempDir dir;
  QImage stored = test_image::Solid(kSide, kSide, kBright);
  for (int y = 4; y < 12; ++y)
    for (int x = 4; x < 28; ++x) stored.setPixel(x, y, qRgb(0, 0, 0));
  const std::string plain = dir.File("plain.jpg");
  ASSERT_NO_FATAL_FAILURE(test_image::Write(stored, plain, 95));
  std::string bytes;
  {
    std::ifstream in(plain, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    const std::string photo = dir.File("photo" + std::to_string(c.orientation) + ".jpg");
    std::ofstream(photo, std::ios::binary) << WithExifOrientation(bytes, c.orientation);
    ASSERT_NO_FATAL_FAILURE(Open(photo));
    ASSERT_EQ(kxSetImageFormat(4), 0);
    ASSERT_EQ(kxSetImageFlip(0), 0);
    ASSERT_EQ(kxSetCaptureSize(kSide, kSide), 0);
    FrameBuffer frame(kSide, kSide, 3);
    ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
    const std::vector<std::uint8_t> pixels = frame.Pixels();
    int left = kSide, right = -1, top = kSide, bottom = -1;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        if (PixelAt(pixels, kSide, kSide, 3, false, x, y)[0] <= kThreshold) {
          left = std::min(left, x), right = std::max(right, x);
          top = std::min(top, y), bottom = std::max(bottom, y);
        }
    ASSERT_GE(right, 0) << "no dark block";
    EXPECT_EQ(left + right >= kSide, c.right) << left << ".." << right;
    EXPECT_EQ(top + bottom >= kSide, c.bottom) << top << ".." << bottom;
    EXPECT_EQ(bottom - top > right - left, c.tall)
        << left << ".." << right << " x " << top << ".." << bottom;
    kxExit();
  }
}

// A picture shown for 1 hundredth of a second or none is shown for 1/10 s, as browsers show it:
// thirty of them take three seconds. Only the lower bound is looked at, from before the opening:
// a busy machine is slower, never faster.
TEST_F(CardlibImage, GifDelaysOfAHundredthOrNoneAreShownForATenth) {
  constexpr int kPictures = 30;
  const int columns = kWidth - 2 * test_image::kDarkMargin;
  std::vector<QImage> pictures;
  for (int i = 0; i < kPictures; ++i)
    pictures.push_back(test_image::DarkPixels(kWidth, kHeight, (1 + i % 2) * columns, kBright));
  for (const int delay : {0, 1}) {
    SCOPED_TRACE("delay " + std::to_string(delay));
    TempDir dir;
    const std::string path = dir.File("fast.gif");
    ASSERT_NO_FATAL_FAILURE(WriteGif(path, pictures, std::vector<int>(kPictures, delay)));
    const Clock::time_point start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(Open(path));
    int shown = 0;
    for (int dark = TryGrabDark(); SecondsSince(start) < 60; dark = TryGrabDark()) {
      if (dark < 0 && kxSourceEnded() != 0) break;
      shown += dark >= 0 ? 1 : 0;
    }
    ASSERT_NE(kxSourceEnded(), 0) << "the animation never ended";
    EXPECT_EQ(shown, kPictures);
    EXPECT_GE(SecondsSince(start), kPictures * 0.1) << "shown faster than a tenth each";
    kxExit();
  }
}

// A PNG or JPEG cut short shows the part that decodes (the dark rows at its top), with one
// warning that names the file.
class CardlibCutShort : public KxTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CardlibCutShort, ShowsWhatDecodesWithOneWarning) {
  TempDir dir;
  const std::string path = dir.File(GetParam());
  // Tall, so that its dark rows at the top are well before the cut.
  constexpr int kTall = 4 * kHeight;
  ASSERT_NO_FATAL_FAILURE(
      test_image::Write(test_image::DarkPixels(kWidth, kTall, kDark, kBright), path));
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() * 3 / 4);
  ASSERT_NO_FATAL_FAILURE(Open(path, /*unpaced=*/true));
  EXPECT_NEAR(GrabDark(kWidth, kTall), kDark, kLossy);
  const std::string warning = kxSourceWarning();
  EXPECT_NE(warning.find(path), std::string::npos) << warning;
  EXPECT_NE(warning.find("cut short"), std::string::npos) << warning;
  EXPECT_STREQ(kxSourceWarning(), "") << "one warning only";
  EXPECT_NEAR(GrabDark(kWidth, kTall), kDark, kLossy) << "a still cut short is repeated";
  EXPECT_STREQ(kxSourceWarning(), "") << "one warning only, not one per frame";
}

INSTANTIATE_TEST_SUITE_P(Formats, CardlibCutShort, ::testing::Values("cut.png", "cut.jpg"),
                         [](const auto& test) { return std::string(test.param).substr(4); });

// What a file holds, under a name that says something else: the content decides.
enum class Content { kVideo, kPng, kJpeg, kAnimatedGif };

struct NamedCase {
  const char* name;
  Content content;
  const char* file;
  int frames;  // a video plays this many and ends; 0: a still, repeated
};

void PrintTo(const NamedCase& c, std::ostream* os) {
  *os << c.name;
}

class CardlibWrongName : public KxTest, public ::testing::WithParamInterface<NamedCase> {};

TEST_P(CardlibWrongName, PlaysAsItsContentSays) {
  const NamedCase c = GetParam();
  TempDir dir;
  const std::string png = dir.File("source.png");
  const std::string path = dir.File(c.file);
  ASSERT_NO_FATAL_FAILURE(test_image::Write(Picture(), png));
  switch (c.content) {
    case Content::kVideo:
      ASSERT_NO_FATAL_FAILURE(WriteVideo(path, c.frames));
      break;
    case Content::kPng:
      ASSERT_EQ(std::rename(png.c_str(), path.c_str()), 0);
      break;
    case Content::kJpeg:
      ASSERT_NO_FATAL_FAILURE(Encode(
          "filesrc name=src ! pngdec ! videoconvert ! jpegenc ! filesink name=sink", png, path));
      break;
    case Content::kAnimatedGif:
      ASSERT_NO_FATAL_FAILURE(WriteGif(path, std::vector<QImage>(c.frames, Picture())));
      break;
  }
  ASSERT_NO_FATAL_FAILURE(Open(path, /*unpaced=*/true));
  if (c.frames == 0) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(TryGrabDark(), kDark, kLossy) << "frame " << i;
    EXPECT_EQ(kxSourceEnded(), 0) << "a still does not end";
    return;
  }
  int frames = 0;
  while (TryGrabDark() >= 0 && frames <= c.frames) ++frames;
  EXPECT_EQ(frames, c.frames);
  EXPECT_NE(kxSourceEnded(), 0);
  EXPECT_STREQ(kxLastError(), "end of stream");
}

INSTANTIATE_TEST_SUITE_P(
    Files, CardlibWrongName,
    ::testing::Values(NamedCase{"VideoNamedPng", Content::kVideo, "clip.png", 10},
                      NamedCase{"VideoNamedJpeg", Content::kVideo, "clip.jpg", 10},
                      NamedCase{"JpegNamedAvi", Content::kJpeg, "photo.avi", 0},
                      NamedCase{"JpegNamedPng", Content::kJpeg, "photo.png", 0},
                      NamedCase{"PngNamedBak", Content::kPng, "picture.bak", 0},
                      NamedCase{"PngWithoutExtension", Content::kPng, "picture", 0},
                      NamedCase{"AnimatedGifNamedJpeg", Content::kAnimatedGif, "anim.jpg", 3}),
    [](const auto& test) { return std::string(test.param.name); });

// Hides every decoder of a media type for one test, as on a machine without its plug-in set.
class CardlibMissingDecoder : public KxTest {
 protected:
  void Hide(const char* media_type) {
    gst_init(nullptr, nullptr);
    GstCaps* caps = gst_caps_from_string(media_type);
    GList* decoders =
        gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER, GST_RANK_NONE);
    GList* taking = gst_element_factory_list_filter(decoders, caps, GST_PAD_SINK, FALSE);
    for (GList* item = taking; item != nullptr; item = item->next) {
      auto* feature = GST_PLUGIN_FEATURE(item->data);
      hidden_.push_back({feature, gst_plugin_feature_get_rank(feature)});
      gst_object_ref(feature);
      gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
    }
    gst_plugin_feature_list_free(taking);
    gst_plugin_feature_list_free(decoders);
    gst_caps_unref(caps);
    ASSERT_FALSE(hidden_.empty()) << "no decoder of " << media_type << " to hide";
  }
  void TearDown() override {
    KxTest::TearDown();
    ShowAgain();
  }
  void ShowAgain() {
    for (const auto& [feature, rank] : hidden_) {
      gst_plugin_feature_set_rank(feature, rank);
      gst_object_unref(feature);
    }
    hidden_.clear();
  }
  // Opening fails; the reason.
  static std::string OpenFails(const std::string& path) {
    EXPECT_EQ(kxConfigureSource(path.c_str()), 0) << kxLastError();
    kxConfigureUnpaced(1);
    EXPECT_NE(kxInit(), 0) << path << " opened without its decoder";
    return kxLastError();
  }

  std::vector<std::pair<GstPluginFeature*, guint>> hidden_;
};

TEST_F(CardlibMissingDecoder, H264IsNamedWithItsPackage) {
  TempDir dir;
  const std::string png = dir.File("source.png"), clip = dir.File("clip.mp4");
  ASSERT_NO_FATAL_FAILURE(test_image::Write(Picture(), png));
  ASSERT_NO_FATAL_FAILURE(
      Encode("filesrc name=src ! pngdec ! imagefreeze num-buffers=2 ! videoconvert ! "
             "video/x-raw,format=I420 ! x264enc ! h264parse ! mp4mux ! filesink name=sink",
             png, clip));
  ASSERT_NO_FATAL_FAILURE(Hide("video/x-h264"));
  const std::string reason = OpenFails(clip);
  EXPECT_NE(reason.find("H.264"), std::string::npos) << reason;
  EXPECT_NE(reason.find("gstreamer1.0-libav"), std::string::npos) << reason;
  EXPECT_EQ(kxLastErrorKind(), kxeUnreadable);
}

// MPEG-4 video with MP3 sound in an AVI, the sound's stream first so that its decoder is looked
// for first. Sound is not needed for the picture: the decoder named is the video's, whether the
// sound still decodes or its decoder is missing too.
TEST_F(CardlibMissingDecoder, AMissingVideoDecoderIsNamedWhateverTheSound) {
  TempDir dir;
  const std::string png = dir.File("source.png"), clip = dir.File("clip.avi");
  ASSERT_NO_FATAL_FAILURE(test_image::Write(Picture(), png));
  ASSERT_NO_FATAL_FAILURE(
      Encode("avimux name=mux ! filesink name=sink "
             "audiotestsrc num-buffers=10 ! audioconvert ! lamemp3enc ! queue ! mux. "
             "filesrc name=src ! pngdec ! imagefreeze num-buffers=5 ! videoconvert ! "
             "video/x-raw,format=I420,framerate=30/1 ! avenc_mpeg4 ! queue ! mux.",
             png, clip));
  const char* kMpeg4 = "video/mpeg, mpegversion=(int)4, systemstream=(boolean)false";
  const char* kMp3 = "audio/mpeg, mpegversion=(int)1, layer=(int)3";
  const struct {
    const char* what;
    std::vector<const char*> hide;
  } cases[] = {
      {"the sound's decoder is missing too", {kMp3, kMpeg4}},
      {"the sound decodes", {kMpeg4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* type : c.hide) ASSERT_NO_FATAL_FAILURE(Hide(type));
    const std::string reason = OpenFails(clip);
    kxExit();
    ShowAgain();
    EXPECT_EQ(reason.find("no video stream"), std::string::npos) << reason;
    EXPECT_NE(reason.find("MPEG-4"), std::string::npos) << reason;
    EXPECT_NE(reason.find("gstreamer1.0-libav"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("Layer 3"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("MP3"), std::string::npos) << reason;
  }
}

// What the picture needs and what it does not, by the media type GStreamer says it lacks.
TEST(CardlibMissingPlugin, OnlyVideoImagesAndContainersAreNeededForThePicture) {
  const struct {
    const char* media_type;
    bool needed;
  } cases[] = {
      {"video/x-h264", true},
      {"video/mpeg", true},
      {"image/jpeg", true},
      {"video/quicktime", true},
      {"application/ogg", true},
      {"", true},
      {"audio/mpeg", false},
      {"audio/x-vorbis", false},
      {"text/x-raw", false},
      {"subpicture/x-dvd", false},
      {"application/x-subtitle", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media_type);
    EXPECT_EQ(cardlib::NeededForVideo({"a decoder", c.media_type}), c.needed);
  }
}

// decodebin's messages for one source come in no fixed order: a bare one that names no media
// type (an element it could not make), the sound's decoder and the video's. Whatever the order,
// the reason names the video's decoder and its package.
TEST(CardlibMissingPlugin, TheVideoDecoderIsNamedWhateverTheMessagesOrder) {
  gst_init(nullptr, nullptr);
  gst_pb_utils_init();
  GstElement* poster = gst_element_factory_make("identity", nullptr);
  ASSERT_NE(poster, nullptr);
  const auto parsed = [](GstMessage* message) {
    cardlib::MissingPlugin plugin;
    EXPECT_TRUE(cardlib::ParseMissingPlugin(message, &plugin));
    gst_message_unref(message);
    return plugin;
  };
  const auto decoder = [&](const char* caps_text) {
    GstCaps* caps = gst_caps_from_string(caps_text);
    const cardlib::MissingPlugin plugin = parsed(gst_missing_decoder_message_new(poster, caps));
    gst_caps_unref(caps);
    return plugin;
  };
  const cardlib::MissingPlugin bare = parsed(gst_missing_element_message_new(poster, "avidemux"));
  const cardlib::MissingPlugin sound = decoder("audio/mpeg, mpegversion=(int)1, layer=(int)3");
  const cardlib::MissingPlugin video =
      decoder("video/mpeg, mpegversion=(int)4, systemstream=(boolean)false");
  gst_object_unref(poster);
  EXPECT_EQ(bare.media_type, "");
  const std::vector<std::vector<cardlib::MissingPlugin>> orders = {{bare, video},
                                                                   {video, bare},
                                                                   {bare, sound, video},
                                                                   {video, sound, bare},
                                                                   {sound, bare, video}};
  for (const auto& order : orders) {
    cardlib::MissingPlugins missing;
    std::string trace;
    for (const cardlib::MissingPlugin& plugin : order) {
      trace +=
          (trace.empty() ? "" : ", ") + (plugin.media_type.empty() ? "bare" : plugin.media_type);
      if (cardlib::NeededForVideo(plugin)) missing.Note(plugin);
    }
    SCOPED_TRACE(trace);
    const std::string reason = missing.Reason();
    EXPECT_NE(reason.find("MPEG-4"), std::string::npos) << reason;
    EXPECT_NE(reason.find("gstreamer1.0-libav"), std::string::npos) << reason;
  }
}

// decodebin may post its missing-plug-in error from the sound's thread before the video's thread
// has posted the message naming its decoder: the error's details alone must name it.
TEST(CardlibMissingPlugin, TheErrorsOwnListNamesTheVideoDecoder) {
  gst_init(nullptr, nullptr);
  gst_pb_utils_init();
  const std::string divx =
      "Missing decoder: DivX MPEG-4 Version 4 (video/x-divx, divxversion=(int)4, "
      "framerate=(fraction)30/1, width=(int)320, height=(int)240, parsed=(boolean)true, "
      "codec_data=(buffer)000001b001000001b58913, pixel-aspect-ratio=(fraction)1/1)\n";
  const std::string mp3 =
      "Missing decoder: MPEG-1 Layer 3 (MP3) (audio/mpeg, mpegversion=(int)1, "
      "mpegaudioversion=(int)1, layer=(int)3, rate=(int)44100, channels=(int)1)\n";
  const std::string h264 =
      "Missing decoder: H.264 (High Profile) (video/x-h264, stream-format=(string)avc, "
      "alignment=(string)au, profile=(string)high)\n";
  const struct {
    const char* what;
    GQuark domain;
    int code;
    std::string details;
    std::string reason_has;  // empty: nothing named
  } cases[] = {
      {"the sound first", GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, mp3 + divx, "DivX"},
      {"the video first", GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, divx + mp3, "DivX"},
      {"parentheses in the name", GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, h264, "H.264"},
      {"the sound alone", GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, mp3, ""},
      {"details of no decoder", GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
       "no suitable plugins found", ""},
      {"a broken line", GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
       "Missing decoder: H.264 (video/x-h264, profile=", ""},
      {"another error", GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, divx, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GError* error =
        g_error_new_literal(c.domain, c.code, "Your GStreamer installation is missing a plug-in.");
    cardlib::MissingPlugins missing;
    for (const cardlib::MissingPlugin& plugin :
         cardlib::MissingDecodersOfError(error, c.details.c_str()))
      if (cardlib::NeededForVideo(plugin)) missing.Note(plugin);
    g_error_free(error);
    const std::string reason = missing.Reason();
    if (c.reason_has.empty()) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(c.reason_has), std::string::npos) << reason;
      EXPECT_NE(reason.find("(Debian package gstreamer1.0-libav)"), std::string::npos) << reason;
    }
  }
}

using CardlibNoVideo = KxTest;

TEST_F(CardlibNoVideo, SoundAloneHasNoVideoStream) {
  TempDir dir;
  const std::string sound = dir.File("sound.ogg");
  ASSERT_NO_FATAL_FAILURE(
      Encode("audiotestsrc num-buffers=10 ! audioconvert ! vorbisenc ! oggmux ! filesink name=sink",
             "", sound));
  ASSERT_EQ(kxConfigureSource(sound.c_str()), 0) << kxLastError();
  ASSERT_NE(kxInit(), 0);
  EXPECT_EQ(std::string(kxLastError()), "the source has no video stream");
}

}  // namespace
}  // namespace cardlib_test
