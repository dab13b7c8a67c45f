// The program on an emulated capture card, as the operator runs it: the device list, the input
// and standard it sets, every frame counted, a camera that sends MJPEG, a card pulled out and
// plugged back, a card that stops delivering, and SIGTERM mid-run.
#include <signal.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "program_fixture.h"
#include "support/emulated_card.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using emulated_card::Card;
using emulated_card::CardModel;

// Start-up under the sanitizers is slow: the guards are long, the cases themselves short, and
// a case's guards together stay inside ctest's 120 s.
constexpr auto kGuard = 30s;

// The dark pixels of a 320 x 240 frame whose top `percent` rows are dark.
constexpr long long DarkPixels(int percent) {
  return 320LL * (240 * percent / 100);
}

bool HasTelePulse(const std::string& bytes) {
  return bytes.find(kTelePulse) != std::string::npos;
}

// Several frames' pulses: the station has seen the card's rate, so its silence is noticed within
// a second or so rather than after the longer wait for a source's second frame.
bool HasSeveralTelePulses(const std::string& bytes) {
  int pulses = 0;
  for (std::size_t at = bytes.find(kTelePulse); at != std::string::npos;
       at = bytes.find(kTelePulse, at + 1))
    ++pulses;
  return pulses >= 5;
}

// Waits until `done` holds; false after the guard.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds guard = kGuard) {
  const auto deadline = Clock::now() + guard;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Each input of the typical card shows its own picture.
constexpr int kInputPercent[] = {10, 50, 25};

void ShowInputPictures(Card& card) {
  for (int input = 0; input < 3; ++input) card.SetPicture(input, kInputPercent[input]);
}

TEST(CardProgram, DeviceListShowsTheCardsInputsAndStandards) {
  Card card(emulated_card::TypicalAnalogueCard());
  const ProgramRun run = RunProgram(kProgram, {"--list-devices"}, 30);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("/dev/video0  Emulated analogue card; inputs (--video-input): 0 "
                         "Television, 1 Composite1, 2 S-Video; standards (--video-standard): "
                         "NTSC, PAL\n"),
            std::string::npos)
      << run.out;
}

TEST(CardProgram, TheChosenInputAndStandardReachTheCardAndEveryFrameIsCounted) {
  struct Case {
    std::vector<std::string> options;
    int input;
    v4l2_std_id standard;
  };
  const Case cases[] = {
      {{}, 1, V4L2_STD_NTSC},  // composite: Composite1, not the tuner at 0
      {{"--video-input", "s-video"}, 2, V4L2_STD_NTSC},
      {{"--video-input", "0"}, 0, V4L2_STD_NTSC},
      {{"--video-standard", "pal"}, 1, V4L2_STD_PAL},
  };
  constexpr int kFrames = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    Card card(emulated_card::TypicalAnalogueCard());
    ShowInputPictures(card);
    LensLine line;
    const std::string record = Scratch("card.csv");
    unlink(record.c_str());  // a record is appended to: each case starts its own
    std::vector<std::string> args = {"--source",
                                     card.Path(),
                                     "--serial",
                                     line.Path(),
                                     "--auto",
                                     "--frames",
                                     std::to_string(kFrames),
                                     "--record",
                                     record,
                                     "--pulse-ms",
                                     "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramRun run = RunProgram(kProgram, args, 25);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(card.CurrentInput(), c.input);
    EXPECT_EQ(card.CurrentStandard(), c.standard);
    const std::vector<long long> counts = RecordedCounts(record);
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(kFrames)) << run.err;
    // One picture, one count: every frame counted the same, and the count is the input's.
    EXPECT_EQ(counts, std::vector<long long>(counts.size(), counts.front()));
    EXPECT_NEAR(counts.front(), DarkPixels(kInputPercent[c.input]), 320);
  }
}

TEST(CardProgram, AnInputOrStandardTheCardDoesNotOfferIsAFailedStartNamingWhatItOffers) {
  struct Case {
    CardModel model;
    std::vector<std::string> options;
    std::string names;
  };
  const Case cases[] = {
      {emulated_card::TypicalAnalogueCard(),
       {"--video-input", "HDMI"},
       "its inputs are: 0 Television, 1 Composite1, 2 S-Video"},
      {emulated_card::TypicalAnalogueCard(), {"--video-input", "7"}, "0 Television, 1 Composite1"},
      {emulated_card::OneInputCamera(), {"--video-standard", "pal"}, "no analog standards"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.label + " " + ::testing::PrintToString(c.options));
    Card card(c.model);
    LensLine line;
    std::vector<std::string> args = {"--source", card.Path(), "--serial", line.Path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramRun run = RunProgram(kProgram, args, 20);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("autozoom: /dev/video0: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
  }
}

TEST(CardProgram, CamerasPlayWithTheStoredStandardLeftAlone) {
  for (const CardModel& model : {emulated_card::OneInputCamera(), emulated_card::MjpegCamera()}) {
    SCOPED_TRACE(model.label);
    Card card(model);
    card.SetPicture(0, 50);
    LensLine line;
    const std::string record = Scratch("camera.csv");
    unlink(record.c_str());  // a record is appended to: each case starts its own
    const ProgramRun run = RunProgram(kProgram,
                                      {"--source", card.Path(), "--serial", line.Path(), "--auto",
                                       "--frames", "20", "--record", record, "--pulse-ms", "1"},
                                      30);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<long long> counts = RecordedCounts(record);
    ASSERT_EQ(counts.size(), 20u) << run.err;
    for (long long count : counts) EXPECT_NEAR(count, DarkPixels(50), 640);
  }
}

TEST(CardProgram, ACardUnpluggedAndPluggedBackIsTakenBackAndAutomaticModeCarriesOn) {
  Card card(emulated_card::TypicalAnalogueCard());
  card.SetPicture(1, 0);  // nothing dark: a tele pulse on every frame
  LensLine line;
  std::string after_replug;
  const ProgramRun run = RunProgram(
      kProgram, {"--source", card.Path(), "--serial", line.Path(), "--auto", "--pulse-ms", "1"},
      100, [&](pid_t pid) {
        ASSERT_TRUE(WaitUntilOpened(line));
        ASSERT_TRUE(line.ReadUntil(HasSeveralTelePulses, kGuard).done)
            << "too few pulses before the unplugging";
        card.Unplug();
        // Gone for two and a half seconds: what the line had is read and set aside.
        line.ReadUntil([](const std::string&) { return false; }, 2500ms);
        card.Plug();
        const PtyFarEnd::Received pulses = line.ReadUntil(HasTelePulse, kGuard);
        after_replug = pulses.bytes;
        kill(pid, SIGTERM);
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(HasTelePulse(after_replug)) << "automatic mode did not carry on: " << run.err;
  EXPECT_EQ(Occurrences(run.err, "no frames are arriving from /dev/video0"), 1) << run.err;
  EXPECT_EQ(Occurrences(run.err, "frames are arriving again from /dev/video0"), 1) << run.err;
  EXPECT_EQ(card.CurrentInput(), 1) << "the card came back on its own input, not the chosen one";
}

TEST(CardProgram, ACardThatStopsDeliveringIsOpenedAgain) {
  TestTimes times("stall=2s");  // that it is opened again once the limit is reached, not its length
  Card card(emulated_card::TypicalAnalogueCard());
  LensLine line;
  Clock::duration quiet_for{};
  bool reopened = false, resumed = false;
  const ProgramRun run =
      RunProgram(kProgram, {"--source", card.Path(), "--serial", line.Path()}, 100, [&](pid_t pid) {
        ASSERT_TRUE(WaitFor([&] { return card.FramesServed() >= 30; })) << "no frames";
        const int opens = card.StreamStarts();
        card.Stall(true);
        const auto stalled_at = Clock::now();
        reopened = WaitFor([&] { return card.StreamStarts() > opens; }, 20s);
        quiet_for = Clock::now() - stalled_at;
        card.Stall(false);
        const std::uint64_t served = card.FramesServed();
        resumed = WaitFor([&] { return card.FramesServed() >= served + 30; });
        std::this_thread::sleep_for(500ms);  // for the station to say so
        kill(pid, SIGTERM);
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(reopened) << "the quiet card was never opened again";
  EXPECT_GE(quiet_for, 1800ms) << "opened again before it had been quiet for 2 s";
  EXPECT_TRUE(resumed);
  EXPECT_EQ(Occurrences(run.err, "no frames are arriving from /dev/video0"), 1) << run.err;
  EXPECT_EQ(Occurrences(run.err, "frames are arriving again from /dev/video0"), 1) << run.err;
}

TEST(CardProgram, SigtermMidRunExitsZeroWithTheLensStopped) {
  Card card(emulated_card::TypicalAnalogueCard());
  card.SetPicture(1, 0);
  LensLine line;
  std::string sent;
  const ProgramRun run = RunProgram(
      kProgram, {"--source", card.Path(), "--serial", line.Path(), "--auto", "--pulse-ms", "50"},
      100, [&](pid_t pid) {
        ASSERT_TRUE(WaitUntilOpened(line));
        const PtyFarEnd::Received first = line.ReadUntil(HasTelePulse, kGuard);
        ASSERT_TRUE(first.done) << "no pulse";
        kill(pid, SIGTERM);
        sent = first.bytes + line.ReadUntil([](const std::string&) { return false; }, 2s).bytes;
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(WholeTelePulses(sent)) << "a zoom command was left without its stop";
}

}  // namespace
