// Sources larger than the station's frame: the pipeline brings them down before it converts
// them, and the station still sees what the converter would have taken from the source itself.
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

// Pixels of `frame` unlike those of `expected` two pixels or more inside a block of `expected`
// (where any nearest pick lands on the same block); `compared` counts those looked at.
int DifferingInsideBlocks(const std::vector<std::uint8_t>& frame,
                          const std::vector<std::uint8_t>& expected, int* compared) {
  const auto at = [](const std::vector<std::uint8_t>& b, int x, int y) {
    return PixelAt(b, kWidth, kHeight, 3, false, x, y);
  };
  int differing = 0;
  *compared = 0;
  for (int y = 2; y < kHeight - 2; ++y)
    for (int x = 2; x < kWidth - 2; ++x) {
      bool inside = true;
      for (int dy = -2; dy <= 2 && inside; ++dy)
        for (int dx = -2; dx <= 2 && inside; ++dx)
          inside = at(expected, x + dx, y + dy) == at(expected, x, y);
      if (!inside) continue;
      ++*compared;
      if (at(frame, x, y) != at(expected, x, y)) ++differing;
    }
  return differing;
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
  bool byte_exact;  // at twice the capture size and below the pipeline does not scale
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
  // The first frames come at the source's size, the later ones brought down: all look alike.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    ASSERT_TRUE(Grab(&frame));
    const std::vector<std::uint8_t> pixels = frame.Pixels();
    if (c.byte_exact) {
      ASSERT_EQ(pixels, expected);
      continue;
    }
    int compared = 0;
    EXPECT_EQ(DifferingInsideBlocks(pixels, expected, &compared), 0);
    EXPECT_GT(compared, kWidth * kHeight / 2);
  }

  // The video rectangle is in the source's pixels, whatever size its frames come at.
  EXPECT_EQ(kxSetVideoRect(0, 0, c.width + 1, c.height), 1);
  ASSERT_EQ(kxSetVideoRect(c.width / 2, 0, c.width, c.height), 0) << kxLastError();
  cardlib::ConvertSettings right = Station();
  right.rect = {c.width / 2, 0, c.width, c.height};
  const std::vector<std::uint8_t> right_half = FromThePicture(picture, right);
  // Frames brought down before the window was set may still be on their way.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Grab(&frame));
  if (c.byte_exact) {
    EXPECT_EQ(frame.Pixels(), right_half);
  } else {
    int compared = 0;
    EXPECT_EQ(DifferingInsideBlocks(frame.Pixels(), right_half, &compared), 0);
    EXPECT_GT(compared, kWidth * kHeight / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CardlibLargeSource,
                         ::testing::Values(SizeCase{"twice_the_capture_size", 640, 480, true},
                                           SizeCase{"wide_720p", 1280, 720, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// The size asked for changes while the video plays, every three frames: each change is taken up
// by the scaler for the frame it comes with, and the stream never stops for frames of the old
// size meeting the new one.
TEST(CardlibScaleRequest, EachChangeIsTakenUpWithoutLosingTheStream) {
  ASSERT_TRUE(cardlib::EnsureGstInit(nullptr));
  TempDir dir;
  constexpr int kFrames = 48;
  const QImage picture = Blocks(1280, 720);
  const std::string path = dir.File("blocks.avi");
  ASSERT_NO_FATAL_FAILURE(WriteBlockVideo(picture, dir, path, kFrames, false));

  cardlib::FrameSlot faults;
  cardlib::ScaleRequest scale;
  cardlib::Failure error;
  std::unique_ptr<cardlib::Pipeline> pipeline = cardlib::Pipeline::Create(
      {cardlib::SourceKind::kFile, path}, cardlib::Pipeline::SinkPacing{}, &faults, &error, &scale);
  ASSERT_TRUE(pipeline) << error.reason;
  ASSERT_TRUE(pipeline->Start(&error)) << error.reason;
  // Each block's middle, where it lands in a frame of that size.
  const auto middles = [](const cardlib::FrameView& view) {
    std::vector<Rgb> colours;
    for (int by = 0; by < 720 / kBlock; ++by)
      for (int bx = 0; bx < 1280 / kBlock; ++bx) {
        const int x = (bx * kBlock + kBlock / 2) * view.width / 1280;
        const int y = (by * kBlock + kBlock / 2) * view.height / 720;
        const std::uint8_t* p = view.data + static_cast<std::size_t>(y) * view.stride + x * 4;
        colours.push_back({p[2], p[1], p[0]});
      }
    return colours;
  };
  std::vector<Rgb> whole_middles;
  int scaled = 0, whole = 0;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    cardlib::FramePtr frame;
    const auto guard = std::chrono::steady_clock::now() + 20s;
    while (!frame && !faults.Ended() && !pipeline->AtEnd() &&
           std::chrono::steady_clock::now() < guard)
      frame = pipeline->Pull(100ms);
    ASSERT_TRUE(frame) << faults.EndReason().reason;
    // Asked at different moments of the next frame's way through the pipeline, as a grabber
    // asks when its settings change.
    std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 700));
    const bool small = i / 3 % 2 == 0;
    scale.Set(small ? 640 : 0, small ? 480 : 0);
    const cardlib::FrameView& view = frame->view;
    if (view.width == 1280 && view.height == 720) {
      ++whole;
      EXPECT_EQ(view.source_width, 0);
      EXPECT_EQ(view.source_height, 0);
      whole_middles = middles(view);
      continue;
    }
    ++scaled;
    ASSERT_EQ(view.width, 640);
    ASSERT_EQ(view.height, 480);
    EXPECT_EQ(view.source_width, 1280);
    EXPECT_EQ(view.source_height, 720);
    // The blocks where they were in the whole frames, of the same colours.
    ASSERT_FALSE(whole_middles.empty());
    const std::vector<Rgb> small_middles = middles(view);
    for (std::size_t b = 0; b < small_middles.size(); ++b)
      for (int k = 0; k < 3; ++k)
        ASSERT_NEAR(small_middles[b][k], whole_middles[b][k], 2) << "block " << b;
  }
  EXPECT_FALSE(faults.Ended()) << faults.EndReason().reason;
  EXPECT_GE(scaled, kFrames / 4);
  EXPECT_GE(whole, kFrames / 4);
}

}  // namespace
}  // namespace cardlib_test
