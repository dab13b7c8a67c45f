// Sources over time: a paced file or sequence loses no frame to a slow grabber, and a live
// device that goes away mid-run is opened again until it delivers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cardlib/frame_pacer.h"
#include "cardlib/live_source.h"
#include "cardlib/pipeline.h"
#include "cardlib/waits.h"
#include "kx_fixture.h"
#include "support/http_get.h"
#include "support/test_times.h"
#include "test_media.h"

namespace cardlib_test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

struct PacedCase {
  const char* name;
  bool sequence;  // otherwise a video file
};

void PrintTo(const PacedCase& c, std::ostream* os) {
  *os << c.name;
}

class CardlibPacedSource : public KxTest, public ::testing::WithParamInterface<PacedCase> {};

// The grabber takes a frame only every 100 ms, three frame periods: a pacer that publishes on
// its own clock would replace frames nobody took.
TEST_P(CardlibPacedSource, SlowGrabberStillGetsEveryFrameInOrder) {
  TempDir dir;
  constexpr int kFrames = 8;
  std::string source;
  if (GetParam().sequence) {
    for (int i = 0; i < kFrames; ++i)
      ASSERT_NO_FATAL_FAILURE(
          test_image::Write(test_image::DarkPixels(kWidth, kHeight, 10 + 20 * i, {230, 230, 230}),
                            dir.File("pic" + std::to_string(i) + ".png")));
    source = dir.File("pic%d.png");
  } else {
    source = dir.File("clip.avi");
    ASSERT_NO_FATAL_FAILURE(WriteVideo(source, kFrames));
  }
  ASSERT_NO_FATAL_FAILURE(Open(source));
  ASSERT_EQ(kxSetCaptureSize(kWidth, kHeight), 0);
  FrameBuffer frame(kWidth, kHeight, 3);
  std::vector<int> dark;
  const Clock::time_point start = Clock::now();
  while (kxGrabImage(frame.Bits()) == 0 && SecondsSince(start) < 60) {
    const std::vector<std::uint8_t> pixels = frame.Pixels();
    int count = 0;
    for (std::size_t i = 2; i < pixels.size(); i += 3) count += pixels[i] <= 60 ? 1 : 0;
    dark.push_back(count);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(kxSourceEnded(), 0) << kxLastError();
  ASSERT_EQ(dark.size(), static_cast<std::size_t>(kFrames));
  if (GetParam().sequence) {
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(dark[i], 10 + 20 * i) << "picture " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CardlibPacedSource,
                         ::testing::Values(PacedCase{"sequence", true}, PacedCase{"file", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A V4L2 camera pulled out mid-run: v4l2src posts a read error, and while it is out its device
// node is gone, so every attempt fails as opening the real path fails. A test pattern stands in
// for the camera once it is plugged in again: this machine has no V4L2 device.
TEST(LiveSource, UnpluggedDeviceIsOpenedAgainUntilItDelivers) {
  cardlib::Failure init;
  ASSERT_TRUE(cardlib::EnsureGstInit(&init)) << init.reason;
  TempDir dir;
  const std::string device = dir.File("video0");
  std::atomic<bool> plugged{true};
  std::atomic<int> failed_opens{0};
  std::atomic<cardlib::FrameSlot*> faults{nullptr};
  const cardlib::Pipeline::SinkPacing pacing{.newest_only = true, .clocked = false};
  auto factory = [&](cardlib::FrameSlot* fault_slot, cardlib::Failure* error) {
    faults = fault_slot;
    if (plugged)
      return cardlib::Pipeline::Create({cardlib::SourceKind::kTest, "smpte"}, pacing, fault_slot,
                                       error);
    auto pipeline = cardlib::Pipeline::Create({cardlib::SourceKind::kDevice, device}, pacing,
                                              fault_slot, error);
    if (!pipeline) ++failed_opens;
    return pipeline;
  };
  cardlib::FrameSlot slot;
  cardlib::LiveSource live(factory, &slot);
  cardlib::Failure error;
  ASSERT_TRUE(live.Open(&error)) << error.reason;
  cardlib::FramePacer pacer(
      cardlib::FramePacer::Mode::kFollow, [&](cardlib::FramePtr* out) { return live.Next(out); },
      &slot, 33ms);
  pacer.Start();

  std::uint64_t seen = 0;
  cardlib::FramePtr frame;
  ASSERT_EQ(slot.WaitNewer(&seen, cardlib::FrameSlot::Clock::now() + 20s, &frame),
            cardlib::FrameSlot::Wait::kFrame);

  plugged = false;
  const auto lost = std::chrono::steady_clock::now();
  faults.load()->End("Could not read from resource.", kxeUnreadable);
  const auto guard = lost + 30s;
  while (failed_opens < 3 && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(failed_opens.load(), 3) << "the device was not tried again after a failed try";
  // Once a second, not in a loop: a slow machine tries less often, never more.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count();
  EXPECT_LE(failed_opens.load(), seconds + 2) << "tries in " << seconds << " s";
  EXPECT_NE(live.Problem().find(device), std::string::npos) << live.Problem();
  EXPECT_FALSE(slot.Ended()) << "a lost device is not the end of the source";

  // Frames from before the loss are no answer to the device coming back.
  slot.WaitNewer(&seen, cardlib::FrameSlot::Clock::now(), &frame);
  plugged = true;
  EXPECT_EQ(slot.WaitNewer(&seen, cardlib::FrameSlot::Clock::now() + 30s, &frame),
            cardlib::FrameSlot::Wait::kFrame)
      << "no frame after the device came back";
  EXPECT_EQ(live.Problem(), "");
  pacer.Stop();
  live.Close();
}

// A source opened again that stays open and silent (a camera that answers but sends nothing) has
// the whole stall limit from its opening before it is given up again, not from the last frame
// long before: the openings after the loss are at least the limit apart.
TEST(LiveSource, AReopenedSourceHasTheWholeStallLimitFromItsOpening) {
  using Clock = std::chrono::steady_clock;
  // The limit's length is not the point: where it is counted from is.
  TestTimes times("stall=1s,reopen=200ms");
  cardlib::Failure init;
  ASSERT_TRUE(cardlib::EnsureGstInit(&init)) << init.reason;
  int port = 0;
  const int silent = http_test::ListenOnLoopback(&port);  // connections are taken, nothing said
  ASSERT_GE(silent, 0);
  std::mutex mutex;
  std::vector<Clock::time_point> opens;
  std::atomic<cardlib::FrameSlot*> faults{nullptr};
  const cardlib::Pipeline::SinkPacing pacing{.newest_only = true, .clocked = false};
  auto factory = [&](cardlib::FrameSlot* fault_slot, cardlib::Failure* error) {
    faults = fault_slot;
    bool first = false;
    {
      std::lock_guard lock(mutex);
      first = opens.empty();
      opens.push_back(Clock::now());
    }
    if (first)
      return cardlib::Pipeline::Create({cardlib::SourceKind::kTest, "smpte"}, pacing, fault_slot,
                                       error);
    return cardlib::Pipeline::Create(
        {cardlib::SourceKind::kUri, "tcp://127.0.0.1:" + std::to_string(port)}, pacing, fault_slot,
        error);
  };
  const auto opened = [&] {
    std::lock_guard lock(mutex);
    return opens.size();
  };
  cardlib::FrameSlot slot;
  cardlib::LiveSource live(factory, &slot);
  cardlib::Failure error;
  ASSERT_TRUE(live.Open(&error)) << error.reason;
  cardlib::FramePacer pacer(
      cardlib::FramePacer::Mode::kFollow, [&](cardlib::FramePtr* out) { return live.Next(out); },
      &slot, 33ms);
  pacer.Start();
  std::uint64_t seen = 0;
  cardlib::FramePtr frame;
  ASSERT_EQ(slot.WaitNewer(&seen, cardlib::FrameSlot::Clock::now() + 20s, &frame),
            cardlib::FrameSlot::Wait::kFrame);
  faults.load()->End("Could not read from resource.", kxeUnreadable);
  // Lost, opened again on the silent source, given up, opened again, given up, opened again.
  const auto guard = Clock::now() + 60s;
  while (opened() < 4 && Clock::now() < guard) std::this_thread::sleep_for(20ms);
  pacer.Stop();
  live.Close();
  close(silent);
  std::lock_guard lock(mutex);
  ASSERT_GE(opens.size(), 4u) << "the silent source was not given up and opened again";
  for (std::size_t i = 2; i < opens.size(); ++i)
    EXPECT_GE(opens[i] - opens[i - 1], waits::Of(waits::Wait::kStall))
        << "opening " << i << " came too soon after the one before";
}

// A source that never delivered is not retried: its first failure is the start's answer.
TEST(LiveSource, FailureBeforeTheFirstFrameEndsTheSource) {
  cardlib::Failure init;
  ASSERT_TRUE(cardlib::EnsureGstInit(&init)) << init.reason;
  std::atomic<cardlib::FrameSlot*> faults{nullptr};
  auto factory = [&](cardlib::FrameSlot* fault_slot, cardlib::Failure* error) {
    faults = fault_slot;
    return cardlib::Pipeline::Create({cardlib::SourceKind::kTest, "smpte"},
                                     {.newest_only = true, .clocked = false}, fault_slot, error);
  };
  cardlib::FrameSlot slot;
  cardlib::LiveSource live(factory, &slot);
  cardlib::Failure error;
  ASSERT_TRUE(live.Open(&error)) << error.reason;
  faults.load()->End("Device is busy", kxeBusy);  // before the producer has pulled anything
  cardlib::FramePtr frame;
  EXPECT_EQ(live.Next(&frame), cardlib::FramePacer::Produced::kEnded);
  EXPECT_TRUE(slot.Ended());
  EXPECT_EQ(slot.EndReason().reason, "Device is busy");
  EXPECT_EQ(slot.EndReason().kind, kxeBusy);
}

}  // namespace
}  // namespace cardlib_test
