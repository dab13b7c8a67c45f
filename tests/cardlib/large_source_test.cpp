// Sources larger than the station's frame: the station sees, byte for byte, what the converter
// takes from the source itself, on every frame and after the window changes.
#include <gtest/gtest.h>

#include <QImage>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cardlib/frame_convert.h"
#include "cardlib/frame_slot.h"
#include "cardlib/pipeline.h"
#include "kx_fixture.h"
#include "test_media.h"

namespace cardlib_test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kBlock = 80;  // source pixels: big enough for the nearest pick to be plain

Rgb BlockColour(int bx, int by) {
  return {20 + 13 * bx, 30 + 17 * by, 240 - 7 * bx - 5 * by};
}

QImage Blocks(int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixelColor(x, y, test_image::ToColour(BlockColour(x / kBlock, y / kBlock)));
  return image;
}

// `frames` frames of `picture` as an AVI: raw BGR (lossless) or MJPEG.
void WriteBlockVideo(const QImage& picture, const TempDir& dir, const std::string& path, int frames,
                     bool raw) {
  const std::string png = dir.File("blocks.png");
  ASSERT_NO_FATAL_FAILURE(test_image::Write(picture, png));
  const std::string format = raw ? "video/x-raw,format=BGR,framerate=30/1 ! "
                                 : "video/x-raw,format=I420,framerate=30/1 ! jpegenc quality=95 ! ";
  ASSERT_NO_FATAL_FAILURE(
      Encode("filesrc name=src ! pngdec ! imagefreeze num-buffers=" + std::to_string(frames) +
                 " ! videoconvert ! " + format + "avimux ! filesink name=sink",
             png, path));
}

// The station's settings: nearest pixel, automatic fields, its framing; rows top-down here.
cardlib::ConvertSettings Station() {
  cardlib::ConvertSettings s;
  s.filter = cardlib::ScaleFilter::kNearest;
  s.framing_h = 4;
  s.framing_v = 2;
  s.bottom_up = false;
  return s;
}

void ApplyStation() {
  ASSERT_EQ(kxSetHorizontalFilter(0), 0) << kxLastError();
  ASSERT_EQ(kxSetVideoFraming(4, 2), 0) << kxLastError();
  ASSERT_EQ(kxSetImageFlip(0), 0) << kxLastError();
}

// What the converter takes from the picture itself, the whole of it at the source's size.
std::vector<std::uint8_t> FromThePicture(const QImage& picture, cardlib::ConvertSettings s) {
  const cardlib::FrameView view{picture.constBits(), picture.width(), picture.height(),
                                static_cast<int>(picture.bytesPerLine()),
                                cardlib::PixelOrder::kRGB};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * kHeight * 3);
  cardlib::FrameConverter().Convert(view, s, out.data());
  return out;
}

// The next frame; a grab that times out is tried again (frames come late under the
// sanitizers), within a hang guard.
bool Grab(FrameBuffer* frame) {
  const auto guard = std::chrono::steady_clock::now() + 20s;
  while (kxGrabImage(frame->Bits()) != 0) {
    if (kxSourceEnded() || std::chrono::steady_clock::now() > guard) {
      ADD_FAILURE() << "no frame: " << kxLastError();
      return false;
    }
  }
  return true;
}

struct SizeCase {
  const char* name;
  int width, height;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class CardlibLargeSource : public KxTest, public ::testing::WithParamInterface<SizeCase> {};

// A lossless video of big blocks at the station's settings. A 16:9 source fills the whole 4:3
// frame: stretched, as the converter stretches, with no border the scaler might add to keep
// its aspect (a border would count as dark pixels).
TEST_P(CardlibLargeSource, ShowsWhatTheConverterTakesFromTheSourceItself) {
  const SizeCase c = GetParam();
  TempDir dir;
  const QImage picture = Blocks(c.width, c.height);
  const std::string path = dir.File("blocks.avi");
  ASSERT_NO_FATAL_FAILURE(WriteBlockVideo(picture, dir, path, 12, true));
  ASSERT_NO_FATAL_FAILURE(Open(path, true));
  ASSERT_NO_FATAL_FAILURE(ApplyStation());
  const std::vector<std::uint8_t> expected = FromThePicture(picture, Station());
  FrameBuffer frame(kWidth, kHeight, 3);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    ASSERT_TRUE(Grab(&frame));
    ASSERT_EQ(frame.Pixels(), expected);
  }

  // The video rectangle is in the source's pixels, whatever size its frames come at.
  EXPECT_EQ(kxSetVideoRect(0, 0, c.width + 1, c.height), 1);
  ASSERT_EQ(kxSetVideoRect(c.width / 2, 0, c.width, c.height), 0) << kxLastError();
  cardlib::ConvertSettings right = Station();
  right.rect = {c.width / 2, 0, c.width, c.height};
  const std::vector<std::uint8_t> right_half = FromThePicture(picture, right);
  ASSERT_TRUE(Grab(&frame));
  EXPECT_EQ(frame.Pixels(), right_half);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CardlibLargeSource,
                         ::testing::Values(SizeCase{"twice_the_capture_size", 640, 480},
                                           SizeCase{"wide_720p", 1280, 720}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace cardlib_test
