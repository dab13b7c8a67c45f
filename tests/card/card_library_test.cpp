// The card library on an emulated V4L2 card: listing, streaming through v4l2src, the input and
// standard it sets, the card's own controls, and a card that stalls.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "cardlib/capture_devices.h"
#include "cardlib/conversion_check.h"
#include "cardlib/kxconfig.h"
#include "cardlib/kxlib.h"
#include "support/emulated_card.h"
#include "support/test_times.h"

namespace {

using namespace std::chrono_literals;
using emulated_card::Card;
using emulated_card::CardModel;

constexpr int kWidth = 320, kHeight = 240;

// The next frame. A grab that times out is tried again: on a loaded machine (or under the
// sanitizers) a frame may come later than a grab waits, which is not what these tests look at.
bool NextFrame(std::vector<unsigned char>* frame) {
  frame->assign(kWidth * kHeight * 3, 0);
  const auto guard = std::chrono::steady_clock::now() + 20s;
  while (kxGrabImage(frame->data()) != 0) {
    if (std::chrono::steady_clock::now() > guard) {
      ADD_FAILURE() << "no frame within 20 s: " << kxLastError();
      return false;
    }
  }
  return true;
}

// The number of dark rows (red below 60 in the first column) of the next frame.
int DarkRowsOfNextFrame() {
  std::vector<unsigned char> frame;
  if (!NextFrame(&frame)) return -1;
  int rows = 0;
  for (int y = 0; y < kHeight; ++y)
    if (frame[static_cast<std::size_t>(y) * kWidth * 3 + 2] < 60) ++rows;
  return rows;
}

// Closes the card library before the card it reads goes: declared after the card.
struct ClosedAtEnd {
  ~ClosedAtEnd() { kxExit(); }
};

class CardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    kxExit();
    kxConfigureSource("/dev/video0");
    kxConfigureVideoInput(nullptr);
    kxConfigureVideoStandard(-1);
  }
  // Frames as the station takes them: 320 x 240, 24 bits, rows top-down.
  static void Open(const std::string& path) {
    ASSERT_EQ(kxConfigureSource(path.c_str()), 0) << kxLastError();
    ASSERT_EQ(kxInit(), 0) << kxLastError();
    ASSERT_EQ(kxSetImageFlip(0), 0);
  }
};

TEST_F(CardTest, CardsAreListedWithTheirInputsAndStandards) {
  struct Case {
    CardModel model;
    std::vector<std::string> inputs, norms;
  };
  for (const Case& c : {Case{emulated_card::TypicalAnalogueCard(),
                             {"Television", "Composite1", "S-Video"},
                             {"NTSC", "PAL"}},
                        Case{emulated_card::OneInputCamera(), {"Camera 1"}, {}},
                        Case{emulated_card::MjpegCamera(), {"Camera 1"}, {}}}) {
    SCOPED_TRACE(c.model.label);
    Card card(c.model);
    ClosedAtEnd closed;
    const auto devices = cardlib::FindCaptureDevices("/dev");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].path, "/dev/video0");
    EXPECT_EQ(devices[0].card, c.model.card);
    EXPECT_EQ(devices[0].inputs, c.inputs);
    EXPECT_EQ(devices[0].norms, c.norms);
  }
}

TEST_F(CardTest, EveryCardStreamsItsPicture) {
  for (const CardModel& model : {emulated_card::TypicalAnalogueCard(),
                                 emulated_card::OneInputCamera(), emulated_card::MjpegCamera()}) {
    SCOPED_TRACE(model.label);
    Card card(model);
    ClosedAtEnd closed;
    for (int input = 0; input < 3; ++input) card.SetPicture(input, 50);
    ASSERT_NO_FATAL_FAILURE(Open(card.Path()));
    for (int i = 0; i < 5; ++i) {
      const int rows = DarkRowsOfNextFrame();
      EXPECT_NEAR(rows, kHeight / 2, 2) << "frame " << i;
    }
    EXPECT_GE(card.FramesServed(), 5u);
    kxExit();
  }
}

}  // namespace

namespace {

// Each input shows its own picture: what is seen tells which input the card is on.
constexpr int kDarkPercent[] = {0, 50, 25};

void ShowInputPictures(Card& card) {
  for (int input = 0; input < 3; ++input) card.SetPicture(input, kDarkPercent[input]);
}

int RowsOf(int input) {
  return kHeight * kDarkPercent[input] / 100;
}

// The calls the capture component makes after kxInit with its stored values.
void StoredSettings() {
  EXPECT_EQ(kxSetVideoStandard(1), 0) << kxLastError();
  EXPECT_EQ(kxSetVideoSource(0), 0) << kxLastError();
}

// A few frames for the card to settle after a change, then the picture it shows.
int SettledRows() {
  int rows = -1;
  for (int i = 0; i < 4; ++i) rows = DarkRowsOfNextFrame();
  return rows;
}

TEST_F(CardTest, TheInputAndStandardChosenReachTheCard) {
  struct Case {
    const char* input;  // nullptr: the stored default
    int standard;       // -1: the stored default
    int card_input;
    v4l2_std_id card_standard;
  };
  const Case cases[] = {
      {nullptr, -1, 1, V4L2_STD_NTSC},  // composite is Composite1, not the tuner at 0
      {"s-video", -1, 2, V4L2_STD_NTSC},
      {"0", -1, 0, V4L2_STD_NTSC},
      {"Composite1", 0, 1, V4L2_STD_PAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input ? c.input : "default") + " " + std::to_string(c.standard));
    Card card(emulated_card::TypicalAnalogueCard());
    ClosedAtEnd closed;
    ShowInputPictures(card);
    kxConfigureVideoInput(c.input);
    kxConfigureVideoStandard(c.standard);
    ASSERT_NO_FATAL_FAILURE(Open(card.Path()));
    StoredSettings();
    EXPECT_EQ(card.CurrentInput(), c.card_input);
    EXPECT_EQ(card.CurrentStandard(), c.card_standard);
    EXPECT_GE(card.SetInputCalls(), 1) << "the input must be set even where the card sits on it";
    EXPECT_NEAR(SettledRows(), RowsOf(c.card_input), 2);
    EXPECT_EQ(kxGetVideoStandard(), c.card_standard == V4L2_STD_PAL ? 0 : 1);
    kxExit();
  }
}

TEST_F(CardTest, ChangesTheCardRefusesWhileStreamingAreMadeAroundARestart) {
  Card card(emulated_card::TypicalAnalogueCard());
  ClosedAtEnd closed;
  ShowInputPictures(card);
  ASSERT_NO_FATAL_FAILURE(Open(card.Path()));
  StoredSettings();
  ASSERT_NEAR(SettledRows(), RowsOf(1), 2);
  EXPECT_EQ(kxSetVideoSource(1), 0) << kxLastError();
  EXPECT_EQ(card.CurrentInput(), 2);
  EXPECT_NEAR(SettledRows(), RowsOf(2), 2);
  EXPECT_EQ(kxSetVideoStandard(0), 0) << kxLastError();
  EXPECT_EQ(card.CurrentStandard(), V4L2_STD_PAL);
  EXPECT_GE(card.BusyAnswers(), 2) << "the card never refused: the restart went untested";
  EXPECT_NEAR(SettledRows(), RowsOf(2), 2);
}

TEST_F(CardTest, ChoicesTheCardDoesNotOfferFailTheStartNamingWhatItOffers) {
  struct Case {
    CardModel model;
    const char* input;
    int standard;
    std::string names;
  };
  const Case cases[] = {
      {emulated_card::TypicalAnalogueCard(), "HDMI", -1,
       "its inputs are: 0 Television, 1 Composite1, 2 S-Video"},
      {emulated_card::TypicalAnalogueCard(), "3", -1, "0 Television, 1 Composite1, 2 S-Video"},
      {emulated_card::OneInputCamera(), nullptr, 0, "no analog standards"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.label);
    Card card(c.model);
    ClosedAtEnd closed;
    kxConfigureVideoInput(c.input);
    kxConfigureVideoStandard(c.standard);
    ASSERT_EQ(kxConfigureSource(card.Path().c_str()), 0);
    EXPECT_NE(kxInit(), 0);
    EXPECT_NE(std::string(kxLastError()).find(c.names), std::string::npos) << kxLastError();
    kxExit();
  }
}

// The red of the light rows in the next frame.
int LightLevel() {
  std::vector<unsigned char> frame;
  if (!NextFrame(&frame)) return -1;
  return frame[(static_cast<std::size_t>(kHeight) - 1) * kWidth * 3 + 2];
}

TEST_F(CardTest, TheCardsOwnControlsAreUsedAndThePictureIsNotAdjustedTwice) {
  for (const CardModel& model :
       {emulated_card::TypicalAnalogueCard(), emulated_card::OneInputCamera()}) {
    SCOPED_TRACE(model.label);
    Card card(model);
    ClosedAtEnd closed;
    const bool controls = !model.controls.empty();
    ASSERT_NO_FATAL_FAILURE(Open(card.Path()));
    StoredSettings();
    ASSERT_EQ(kxSetBCHS(50, 50, 50, 50), 0);
    const int before = LightLevel();
    ASSERT_EQ(kxSetBCHS(20, 80, 50, 50), 0) << kxLastError();
    if (controls) {
      EXPECT_EQ(card.Control(V4L2_CID_BRIGHTNESS), 51);  // 20% of 0..255
      EXPECT_EQ(card.Control(V4L2_CID_CONTRAST), 102);   // 80% of 0..127
      EXPECT_EQ(card.Control(V4L2_CID_HUE), 0);          // the middle of -128..127
    }
    int b = 0, c = 0, h = 0, s = 0;
    ASSERT_EQ(kxGetBCHS(&b, &c, &h, &s), 0);
    EXPECT_EQ(b, 20);
    EXPECT_EQ(c, 80);
    int after = -1;
    for (int i = 0; i < 3; ++i) after = LightLevel();
    if (controls) {
      EXPECT_EQ(after, before) << "the card did it; the software balance must not do it again";
    } else {
      EXPECT_NE(after, before) << "a card without the controls keeps the software balance";
    }
    kxExit();
  }
}

// A card plugged in again comes up with its own defaults: the operator's brightness, contrast,
// saturation and hue are set on it again when it is opened again.
TEST_F(CardTest, TheOperatorsPictureControlsAreSetAgainWhenTheCardComesBack) {
  Card card(emulated_card::TypicalAnalogueCard());
  ClosedAtEnd closed;
  ASSERT_NO_FATAL_FAILURE(Open(card.Path()));
  StoredSettings();
  ASSERT_EQ(kxSetBCHS(20, 80, 50, 30), 0) << kxLastError();
  const struct {
    std::uint32_t id;
    const char* name;
    int value;
  } chosen[] = {{V4L2_CID_BRIGHTNESS, "brightness", 51},   // 20% of 0..255
                {V4L2_CID_CONTRAST, "contrast", 102},      // 80% of 0..127
                {V4L2_CID_HUE, "hue", 0},                  // the middle of -128..127
                {V4L2_CID_SATURATION, "saturation", 38}};  // 30% of 0..127
  for (const auto& c : chosen) EXPECT_EQ(card.Control(c.id), c.value) << c.name << " when set";
  std::vector<unsigned char> frame;
  ASSERT_TRUE(NextFrame(&frame));
  const int opens = card.StreamStarts();
  card.Unplug();
  const auto gone = std::chrono::steady_clock::now();
  while (kxSourceStalled() == 0 && std::chrono::steady_clock::now() < gone + 30s)
    std::this_thread::sleep_for(20ms);
  card.Plug();
  const auto back_guard = std::chrono::steady_clock::now() + 30s;
  while (card.StreamStarts() == opens && std::chrono::steady_clock::now() < back_guard)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(card.StreamStarts(), opens) << "the card was never opened again";
  ASSERT_TRUE(NextFrame(&frame));
  for (const auto& c : chosen) EXPECT_EQ(card.Control(c.id), c.value) << c.name << " once back";
}

TEST_F(CardTest, ACardThatStopsDeliveringIsOpenedAgain) {
  TestTimes times("stall=2s");  // that it is opened again once the limit is reached, not its length
  Card card(emulated_card::TypicalAnalogueCard());
  ClosedAtEnd closed;
  ShowInputPictures(card);
  ASSERT_NO_FATAL_FAILURE(Open(card.Path()));
  StoredSettings();
  ASSERT_NEAR(SettledRows(), RowsOf(1), 2);
  const int opens = card.StreamStarts();
  card.Stall(true);
  const auto stalled_at = std::chrono::steady_clock::now();
  const auto guard = stalled_at + 30s;
  bool said_stalled = false;
  while (card.StreamStarts() == opens && std::chrono::steady_clock::now() < guard) {
    said_stalled = said_stalled || kxSourceStalled() != 0;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(card.StreamStarts(), opens) << "the stalled card was never opened again";
  EXPECT_TRUE(said_stalled);
  EXPECT_GE(std::chrono::steady_clock::now() - stalled_at, 1800ms) << "reopened too early";
  card.Stall(false);
  const auto back_guard = std::chrono::steady_clock::now() + 30s;
  while (kxSourceStalled() != 0 && std::chrono::steady_clock::now() < back_guard)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(kxSourceStalled(), 0) << "frames never came back";
  EXPECT_EQ(card.CurrentInput(), 1);
  EXPECT_NEAR(SettledRows(), RowsOf(1), 2);
}

// A card's YUY2 is turned into RGB only at the pixels the frame takes: the frames, and so the
// count, are those of the whole-frame conversion, which the card takes when its layout is made
// to disagree with the installed videoconvert (a planted coefficient).
TEST_F(CardTest, AYuy2CardIsSampledAsItsWholeConversionShowsIt) {
  Card card(emulated_card::OneInputCamera());
  ClosedAtEnd closed;
  card.SetPicture(0, 50);
  struct Restore {
    ~Restore() { cardlib::PlantMatrixBiasForTest(0); }
  } restore;
  std::vector<unsigned char> sampled, whole;
  for (const int bias : {0, 3}) {
    SCOPED_TRACE(testing::Message() << "planted bias " << bias);
    cardlib::PlantMatrixBiasForTest(bias);
    ASSERT_NO_FATAL_FAILURE(Open(card.Path()));
    std::vector<unsigned char>& frame = bias == 0 ? sampled : whole;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextFrame(&frame));
    EXPECT_EQ(kxWholeFrameFallbacks(), bias == 0 ? 0 : 1);
    kxExit();
  }
  EXPECT_TRUE(sampled == whole);
  int rows = 0;
  for (int y = 0; y < kHeight; ++y)
    rows += sampled[static_cast<std::size_t>(y) * kWidth * 3 + 2] < 60;
  EXPECT_NEAR(rows, kHeight / 2, 2);
}

}  // namespace
