// The frame pump: turns handed to the main thread, grabs, events, and shutting it down.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kavex_fixture.h"
#include "platform/application.h"
#include "platform/thread.h"
#include "support/serve_until.h"

namespace {

using namespace std::chrono_literals;

// Serves exactly `turns` turns of the component's pump, counted as they run; the caller wraps it
// in ASSERT_NO_FATAL_FAILURE.
void ServeTurns(OpenKavex& kavex, int turns) {
  TNotifyEvent& on_read = kavex.FReadThread->FOnRead;
  const TNotifyEvent grab = on_read;
  int served = 0;
  // One turn waits at a time: the pump asks for the next only once this one has run.
  on_read = [&served, grab](TObject* sender) {
    ++served;
    grab(sender);
  };
  const bool all = ServeUntil([&] { return served >= turns; });
  on_read = grab;
  ASSERT_TRUE(all) << "served " << served << " of " << turns << " turns";
}

// Waits, without serving it, until a hand-over waits for the main thread.
bool HandOverWaiting(std::chrono::milliseconds guard = 10s) {
  pollfd fd{TThread::SynchronizeEventFd(), POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(guard.count())) == 1;
}

// Runs `work` on this thread; should it not return within `guard`, the test program ends with
// the message, as a hang cannot be failed any other way.
void WithWatchdog(const char* what, const std::function<void()>& work,
                  std::chrono::seconds guard = 10s) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_changed.wait_for(lock, guard, [&] { return done; })) {
      std::fprintf(stderr, "hang guard: %s did not finish within %lld s\n", what,
                   static_cast<long long>(guard.count()));
      std::abort();
    }
  });
  work();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  watchdog.join();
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
  auto kavex = std::make_unique<OpenKavex>(&owner_);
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
  auto kavex = std::make_unique<OpenKavex>(&owner_);
  int events = 0;
  kavex->OnReceiveImage = [&](TObject*) { ++events; };
  kavex->StopPreview();
  ASSERT_NO_FATAL_FAILURE(ServeTurns(*kavex, 5));
  EXPECT_EQ(scripted_kx::GrabCount(), 0);
  EXPECT_EQ(events, 0);
  EXPECT_FALSE(kavex->ControlStyle().Contains(csOpaque));
  kavex->StartPreview();
  ASSERT_NO_FATAL_FAILURE(ServeTurns(*kavex, 1));
  EXPECT_EQ(scripted_kx::GrabCount(), 1);
  EXPECT_EQ(events, 1);
}

TEST_F(PumpTest, FailedGrabsFireNothingUntilOneSucceeds) {
  fail_grabs_ = true;
  auto kavex = std::make_unique<OpenKavex>(&owner_);
  int events = 0;
  kavex->OnReceiveImage = [&](TObject*) { ++events; };
  ASSERT_NO_FATAL_FAILURE(ServeTurns(*kavex, 3));
  EXPECT_EQ(events, 0);
  EXPECT_FALSE(kavex->ControlStyle().Contains(csOpaque));
  fail_grabs_ = false;
  ASSERT_NO_FATAL_FAILURE(ServeTurns(*kavex, 1));
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(kavex->ControlStyle().Contains(csOpaque));
}

TEST_F(PumpTest, UnassignedHandlerStillMakesTheControlOpaque) {
  auto kavex = std::make_unique<OpenKavex>(&owner_);
  ASSERT_NO_FATAL_FAILURE(ServeTurns(*kavex, 1));
  EXPECT_TRUE(kavex->ControlStyle().Contains(csOpaque));
}

TEST_F(PumpTest, HandlerExceptionIsShownAndThePumpGoesOn) {
  auto kavex = std::make_unique<OpenKavex>(&owner_);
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
  auto kavex = std::make_unique<OpenKavex>(&owner_);
  TThread::CheckSynchronize(50);
  EXPECT_EQ(scripted_kx::GrabCount(), 0);
  EXPECT_EQ(TThread::RunningCount(), 0);
}

TEST_F(PumpTest, DestroyingWhileTurnsAreInFlightIsClean) {
  // A turn is usually waiting for the main thread when the component goes: it must be dropped,
  // with no library call after kxExit and no use of the freed component.
  for (int round = 0; round < 100; ++round) {
    auto kavex = std::make_unique<OpenKavex>(&owner_);
    int events = 0;
    kavex->OnReceiveImage = [&](TObject*) { ++events; };
    ASSERT_NO_FATAL_FAILURE(ServeTurns(*kavex, round % 3));
    kavex.reset();
    TThread::CheckSynchronize(0);
    ASSERT_EQ(scripted_kx::CallsOutsideSession(), 0) << "round " << round;
  }
}

// The main thread may never serve another hand-over after the component is gone (it may be
// closing, or waiting for something else): destruction must cancel the waiting turn itself.
TEST_F(PumpTest, DestructionCancelsAWaitingTurnWithoutTheMainThreadsHelp) {
  auto kavex = std::make_unique<OpenKavex>(&owner_);
  int events = 0;
  kavex->OnReceiveImage = [&](TObject*) { ++events; };
  ASSERT_TRUE(HandOverWaiting()) << "the pump never asked for a turn";
  const TThread::Waiter pump = kavex->FReadThread->GetWaiter();
  WithWatchdog("destroying the component", [&] { kavex.reset(); });
  // Still serving nothing: the pump must end on its own.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pump.Finished() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pump.Finished()) << "the pump still waits for the main thread";
  TThread::CheckSynchronize(20);
  EXPECT_EQ(scripted_kx::GrabCount(), 0);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(scripted_kx::CallsOutsideSession(), 0);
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
