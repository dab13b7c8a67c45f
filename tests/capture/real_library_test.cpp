// The capture component on the real card library: still images and test patterns.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QImage>
#include <chrono>
#include <functional>
#include <memory>

#include "capture/TKavex.h"
#include "cardlib/kxconfig.h"
#include "platform/thread.h"
#include "support/serve_until.h"
#include "support/test_folder.h"

namespace {

// 320 x 240 in four pure quadrants (red, green, blue, white), with one marked pixel.
std::string WriteQuadrants() {
  QImage image(320, 240, QImage::Format_RGB888);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      image.setPixel(x, y,
                     y < 120 ? (x < 160 ? qRgb(255, 0, 0) : qRgb(0, 255, 0))
                             : (x < 160 ? qRgb(0, 0, 255) : qRgb(255, 255, 255)));
  // Three different channel values expose a swap of red and blue, which pure green or white would
  // hide. The spot is off centre, so a flipped or mirrored picture would put it elsewhere.
  image.setPixel(17, 9, qRgb(0x30, 0x20, 0x10));
  const std::string path = test_folder::File("quadrants.png");
  EXPECT_TRUE(image.save(QString::fromStdString(path)));
  return path;
}

class RealLibraryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The component goes first, since destroying it is what tells its pump to end. The thread
    // finishes a little later, hence the wait before the next test.
    kavex_.reset();
    EXPECT_TRUE(ServeUntil([] { return TThread::RunningCount() == 0; }));
  }
  void Open(const std::string& source) {
    // The source has to be chosen before the component is built, because the constructor is what
    // opens it. Success here does not prove that the device exists.
    ASSERT_EQ(kxConfigureSource(source.c_str()), 0) << kxLastError();
    kxConfigureUnpaced(1);
    kavex_ = std::make_unique<TKavex>(&owner_);
    kavex_->OnReceiveImage = [this](TObject*) { ++frames_; };
  }
  bool WaitFrames(int count) {
    // The target is relative to the frames already seen, so the counter is never reset: with 7
    // seen, waiting for 2 stops at 9. The handler runs on this thread while ServeUntil serves it,
    // so the counter needs no lock.
    const int target = frames_ + count;
    return ServeUntil([&] { return frames_ >= target; });
  }

  TComponent owner_{nullptr};
  std::unique_ptr<TKavex> kavex_;
  int frames_ = 0;
};

TEST_F(RealLibraryTest, StillImageArrivesByteExactAndUpright) {
  Open(WriteQuadrants());
  for (const int bits : {24, 32}) {
    SCOPED_TRACE(bits);
    kavex_->SetBitCount(static_cast<std::uint16_t>(bits));
    // SetBitCount rebuilds the buffer, so fresh frames must arrive before the pixels mean
    // anything.
    ASSERT_TRUE(WaitFrames(2));
    kavex_->StopPreview();
    const struct {
      int x, y;
      std::uint32_t colour;  // COLORREF: red in the low byte
    } pixels[] = {{0, 0, 0x0000FF},   {159, 119, 0x0000FF}, {160, 0, 0x00FF00},
                  {0, 120, 0xFF0000}, {319, 239, 0xFFFFFF}, {17, 9, 0x102030}};
    for (const auto& p : pixels)
      EXPECT_EQ(kavex_->GetPixel(p.x, p.y), p.colour) << p.x << "," << p.y;
    // Every byte of the frame: pure colours stay pure.
    const int bytes_per_pixel = bits / 8;
    int impure = 0;
    for (int i = 0; i < kavex_->GetImageSize(); i += bytes_per_pixel)
      for (int c = 0; c < 3; ++c)
        if (kavex_->FImageBits[i + c] != 0 && kavex_->FImageBits[i + c] != 255) ++impure;
    EXPECT_LE(impure, 3);  // only the marked pixel
    // Preview goes back on because the next depth waits for new frames.
    kavex_->StartPreview();
  }
}

TEST_F(RealLibraryTest, TestPatternsFlowAndPreviewOffStopsThem) {
  Open("test:smpte");
  ASSERT_TRUE(WaitFrames(3));
  kavex_->StopPreview();
  const int frames = frames_;
  // The main thread keeps serving turns for a while, so a grab made despite the preview being off
  // would be counted.
  for (int i = 0; i < 5; ++i) TThread::CheckSynchronize(20);
  EXPECT_EQ(frames_, frames);
  kavex_->StartPreview();
  EXPECT_TRUE(WaitFrames(2));
}

TEST_F(RealLibraryTest, MissingDeviceFailsToInitialize) {
  ASSERT_EQ(kxConfigureSource("/dev/video98"), 0);
  try {
    TKavex kavex(&owner_);
    ADD_FAILURE() << "no exception";
  } catch (const EInit& e) {
    EXPECT_EQ(e.Message(), "Fail to initialize Kavex.");
  }
  // The library is free again.
  Open("test:ball");
  EXPECT_TRUE(WaitFrames(2));
}

TEST_F(RealLibraryTest, DestroyingWhileFramesFlowRepeatedly) {
  for (int round = 0; round < 20; ++round) {
    Open("test:ball");
    ASSERT_TRUE(WaitFrames(1 + round % 2)) << "round " << round;
    // No wait for the old pump to end: the next round opens the library at once, and only TearDown
    // waits for the threads.
    kavex_.reset();
  }
}

}  // namespace
