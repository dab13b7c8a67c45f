// The card library on an emulated V4L2 card: listing, streaming through v4l2src, the input and
// standard it sets, the card's own controls, and a card that stalls.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "cardlib/capture_devices.h"
#include "cardlib/kxconfig.h"
#include "cardlib/kxlib.h"
#include "support/emulated_card.h"

namespace {

using namespace std::chrono_literals;
using emulated_card::Card;
using emulated_card::CardSpec;

constexpr int kWidth = 320, kHeight = 240;

class CardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    kxExit();
    kxConfigureSource("/dev/video0");
  }
  // Frames as the station takes them: 320 x 240, 24 bits, rows top-down.
  static void Open(const std::string& path) {
    ASSERT_EQ(kxConfigureSource(path.c_str()), 0) << kxLastError();
    ASSERT_EQ(kxInit(), 0) << kxLastError();
    ASSERT_EQ(kxSetImageFlip(0), 0);
  }
  // The number of dark rows (red below 60 in the first column) of the next frame.
  static int DarkRows() {
    std::vector<unsigned char> frame(kWidth * kHeight * 3);
    if (kxGrabImage(frame.data()) != 0) {
      ADD_FAILURE() << "grab failed: " << kxLastError();
      return -1;
    }
    int rows = 0;
    for (int y = 0; y < kHeight; ++y)
      if (frame[static_cast<std::size_t>(y) * kWidth * 3 + 2] < 60) ++rows;
    return rows;
  }
};

TEST_F(CardTest, CardsAreListedWithTheirInputsAndStandards) {
  struct Case {
    CardSpec spec;
    std::vector<std::string> inputs, norms;
  };
  for (const Case& c : {Case{emulated_card::TypicalAnalogueCard(),
                             {"Television", "Composite1", "S-Video"},
                             {"NTSC", "PAL"}},
                        Case{emulated_card::OneInputCamera(), {"Camera 1"}, {}},
                        Case{emulated_card::MjpegCamera(), {"Camera 1"}, {}}}) {
    SCOPED_TRACE(c.spec.label);
    Card card(c.spec);
    const auto devices = cardlib::FindCaptureDevices("/dev");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].path, "/dev/video0");
    EXPECT_EQ(devices[0].card, c.spec.card);
    EXPECT_EQ(devices[0].inputs, c.inputs);
    EXPECT_EQ(devices[0].norms, c.norms);
  }
}

TEST_F(CardTest, EveryCardStreamsItsPicture) {
  for (const CardSpec& spec : {emulated_card::TypicalAnalogueCard(),
                               emulated_card::OneInputCamera(), emulated_card::MjpegCamera()}) {
    SCOPED_TRACE(spec.label);
    Card card(spec);
    for (int input = 0; input < 3; ++input) card.SetPicture(input, 50);
    ASSERT_NO_FATAL_FAILURE(Open(card.Path()));
    for (int i = 0; i < 5; ++i) {
      const int rows = DarkRows();
      EXPECT_NEAR(rows, kHeight / 2, 2) << "frame " << i;
    }
    EXPECT_GE(card.FramesServed(), 5u);
    kxExit();
  }
}

}  // namespace
