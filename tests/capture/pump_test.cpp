// The frame pump: turns handed to the main thread, grabs, events, and shutting it down.
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "application.h"
#include "kavex_fixture.h"
#include "serve_until.h"
#include "thread.h"

namespace {

using namespace std::chrono_literals;

// Serves exactly `turns` hand-overs of the pump (each CheckSynchronize runs what waits now).
void ServeTurns(int turns) {
  for (int served = 0; served < turns;) {
    if (TThread::CheckSynchronize(1000)) ++served;
  }
}

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_kx::Script script;
    script.grab = [this](std::uint8_t* bits) {
      if (fail_grabs_) return 1;
      bits[0] = static_cast<std::uint8_t>(++frame_);
      return 0;
    };
    scripted_kx::Reset(script);
  }
  void TearDown() override {
    // Every pump must be gone before the next test starts.
    EXPECT_TRUE(ServeUntil([] { return TThread::RunningCount() == 0; }));
    EXPECT_EQ(scripted_kx::CallsOutsideSession(), 0);
  }

  TComponent owner_{nullptr};
  int frame_ = 0;
  bool fail_grabs_ = false;
};

TEST_F(PumpTest, FramesArriveInOrderAndMakeTheControlOpaque) {
  auto kavex = std::make_unique<TKavex>(&owner_);
  EXPECT_FALSE(kavex->ControlStyle().Contains(csOpaque));
  std::vector<int> seen;
  TObject* sender = nullptr;
  kavex->OnReceiveImage = [&](TObject* s) {
    sender = s;
    seen.push_back(kavex->FImageBits[0]);
  };
  ASSERT_TRUE(ServeUntil([&] { return seen.size() >= 5; }));
  EXPECT_EQ(sender, kavex.get());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
  EXPECT_TRUE(kavex->ControlStyle().Contains(csOpaque));
}

TEST_F(PumpTest, PreviewOffStopsGrabsWhileTurnsGoOn) {
  auto kavex = std::make_unique<TKavex>(&owner_);
  int events = 0;
  kavex->OnReceiveImage = [&](TObject*) { ++events; };
  kavex->StopPreview();
  ServeTurns(5);
  EXPECT_EQ(scripted_kx::GrabCount(), 0);
  EXPECT_EQ(events, 0);
  EXPECT_FALSE(kavex->ControlStyle().Contains(csOpaque));
  kavex->StartPreview();
  ServeTurns(1);
  EXPECT_EQ(scripted_kx::GrabCount(), 1);
  EXPECT_EQ(events, 1);
}

TEST_F(PumpTest, FailedGrabsFireNothingUntilOneSucceeds) {
  fail_grabs_ = true;
  auto kavex = std::make_unique<TKavex>(&owner_);
  int events = 0;
  kavex->OnReceiveImage = [&](TObject*) { ++events; };
  ServeTurns(3);
  EXPECT_EQ(events, 0);
  EXPECT_FALSE(kavex->ControlStyle().Contains(csOpaque));
  fail_grabs_ = false;
  ServeTurns(1);
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(kavex->ControlStyle().Contains(csOpaque));
}

TEST_F(PumpTest, UnassignedHandlerStillMakesTheControlOpaque) {
  auto kavex = std::make_unique<TKavex>(&owner_);
  ServeTurns(1);
  EXPECT_TRUE(kavex->ControlStyle().Contains(csOpaque));
}

TEST_F(PumpTest, HandlerExceptionIsShownAndThePumpGoesOn) {
  auto kavex = std::make_unique<TKavex>(&owner_);
  const int shown_before = Application->ShownMessageCount();
  int calls = 0;
  kavex->OnReceiveImage = [&](TObject*) {
    if (++calls <= 2) throw Exception("Send Timeout");
  };
  ASSERT_TRUE(ServeUntil([&] { return calls >= 5; }));
  EXPECT_EQ(Application->ShownMessageCount() - shown_before, 2);
}

TEST_F(PumpTest, DesignModeNeverGrabs) {
  owner_.SetDesigning(true);
  auto kavex = std::make_unique<TKavex>(&owner_);
  TThread::CheckSynchronize(50);
  EXPECT_EQ(scripted_kx::GrabCount(), 0);
  EXPECT_EQ(TThread::RunningCount(), 0);
}

TEST_F(PumpTest, DestroyingWhileTurnsAreInFlightIsClean) {
  // A turn is usually waiting for the main thread when the component goes: it must be dropped,
  // with no library call after kxExit and no use of the freed component.
  for (int round = 0; round < 100; ++round) {
    auto kavex = std::make_unique<TKavex>(&owner_);
    int events = 0;
    kavex->OnReceiveImage = [&](TObject*) { ++events; };
    ServeTurns(round % 3);
    kavex.reset();
    TThread::CheckSynchronize(0);
    ASSERT_EQ(scripted_kx::CallsOutsideSession(), 0) << "round " << round;
  }
}

TEST_F(PumpTest, HandlerMayDestroyTheComponent) {
  TKavex* kavex = new TKavex(&owner_);
  bool destroyed = false;
  kavex->OnReceiveImage = [&](TObject*) {
    delete kavex;
    destroyed = true;
  };
  ASSERT_TRUE(ServeUntil([&] { return destroyed; }));
  TThread::CheckSynchronize(20);
  EXPECT_EQ(owner_.ComponentCount(), 0);
}

}  // namespace
