#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/application.h"
#include "platform/exception.h"
#include "platform/thread.h"
#include "support/hang_guard.h"
#include "support/lambda_thread.h"
#include "support/serve_until.h"

namespace {

using namespace std::chrono_literals;

// A thread whose body lives outside the object, so that the object can be destroyed while the
// body runs.
class BorrowedBodyThread : public TThread {
 public:
  explicit BorrowedBodyThread(const std::function<void(TThread&)>& body) : body_(body) {}

 protected:
  void Execute() override { body_(*this); }

 private:
  const std::function<void(TThread&)>& body_;
};

// True once a hand-over waits for the main thread. Start from a served queue, so that only a new
// hand-over counts.
bool HandOverWaiting(std::chrono::milliseconds within) {
  pollfd p{TThread::SynchronizeEventFd(), POLLIN, 0};
  return poll(&p, 1, static_cast<int>(within.count())) == 1;
}

TEST(Synchronize, RunsOnTheMainThreadAndBlocksUntilDone) {
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  std::atomic<bool> returned{false};
  int value = 0;
  LambdaThread thread([&](LambdaThread& self) {
    self.Synchronize([&] {
      ran_on = std::this_thread::get_id();
      value = 42;
    });
    EXPECT_EQ(value, 42);  // the method has run by the time Synchronize returns
    returned = true;
  });
  thread.Resume();
  ASSERT_TRUE(ServeUntil([&] { return returned.load(); }));
  thread.WaitFor();
  EXPECT_EQ(ran_on, main_id);
}

TEST(Synchronize, ExceptionReachesTheCallingThread) {
  std::string caught;
  LambdaThread thread([&](LambdaThread& self) {
    try {
      self.Synchronize([] { throw Exception("Send Timeout"); });
    } catch (const Exception& e) {
      caught = e.Message();
    }
  });
  thread.Resume();
  thread.WaitFor();  // on the main thread WaitFor serves this thread's hand-overs
  EXPECT_EQ(caught, "Send Timeout");
}

TEST(Synchronize, ReleasedWaiterReturnsWithoutRunningItsMethod) {
  std::atomic<bool> waiting{false};
  std::atomic<bool> ran{false};
  LambdaThread thread([&](LambdaThread& self) {
    waiting = true;
    self.Synchronize([&] { ran = true; });
    self.Synchronize([&] { ran = true; });  // later hand-overs are refused too
  });
  TThread::CheckSynchronize(0);
  thread.Resume();
  ASSERT_TRUE(HandOverWaiting(10s));
  ASSERT_TRUE(waiting);
  thread.ReleaseSynchronize();
  thread.WaitFor();
  TThread::CheckSynchronize(0);
  EXPECT_FALSE(ran);
}

TEST(Synchronize, MainThreadWaitingForAWorkerInSynchronizeDoesNotDeadlock) {
  // The worker hands over work forever; the main thread terminates and releases it and waits.
  std::atomic<int> turns{0};
  LambdaThread thread([&](LambdaThread& self) {
    while (!self.Terminated()) self.Synchronize([&] { ++turns; });
  });
  thread.Resume();
  ASSERT_TRUE(ServeUntil([&] { return turns.load() >= 3; }));
  ASSERT_TRUE(HandOverWaiting(10s));  // the next one waits as it is released
  thread.Terminate();
  thread.ReleaseSynchronize();
  const int at_release = turns.load();  // only the main thread changes it
  {
    HangGuard guard("WaitFor on a worker released from Synchronize");
    thread.WaitFor();
  }
  EXPECT_TRUE(thread.GetWaiter().Finished());
  TThread::CheckSynchronize(0);
  EXPECT_EQ(turns.load(), at_release) << "a hand-over ran after ReleaseSynchronize";
}

// Waits until `count` more hand-overs have been made since the event descriptor was last read:
// each one wakes it once.
bool HandOversMade(std::uint64_t count, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::uint64_t seen = 0;
  while (seen < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !HandOverWaiting(left)) return false;
    std::uint64_t value = 0;
    if (read(TThread::SynchronizeEventFd(), &value, sizeof value) == sizeof value) seen += value;
  }
  return true;
}

// The main thread serves a turn of hand-overs; one of them closes a thread whose own hand-over
// waits later in the same turn (a send finds the port gone and waits for the reader, which waits
// to deliver a packet). The closing wait must find that hand-over: released, or served.
TEST(Synchronize, WaitInsideAServingTurnFindsAHandOverLaterInThatTurn) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released, then waited for" : "waited for");
    std::atomic<bool> ran{false};
    LambdaThread reader([&](LambdaThread& self) { self.Synchronize([&] { ran = true; }); });
    TThread::CheckSynchronize(0);  // from a served queue
    TThread::QueueOnMain([&] {
      if (release) reader.ReleaseSynchronize();
      reader.WaitFor();
    });
    reader.Resume();
    // Both are handed over before the turn starts: the reader's is in it, behind the closer.
    ASSERT_TRUE(HandOversMade(2, 10s)) << "the reader's hand-over never came";
    {
      HangGuard guard("a wait inside a serving turn for a thread whose hand-over is in that turn");
      TThread::CheckSynchronize(0);
    }
    EXPECT_EQ(ran.load(), !release);
    TThread::CheckSynchronize(0);
    EXPECT_EQ(ran.load(), !release) << "a released hand-over ran later";
  }
}

// Turns handed over by the main thread itself: each is a hand-over of its own, behind what was
// handed over during the turn before, so a serving turn runs one of them and the event loop
// comes round in between; the thread returns once a turn says so, and not before.
TEST(SynchronizeWhile, EachTurnIsAHandOverOfItsOwnInOrder) {
  const auto main_id = std::this_thread::get_id();
  std::vector<std::string> ran;  // main thread only
  std::atomic<bool> returned{false};
  std::atomic<int> turns{0};
  LambdaThread thread([&](LambdaThread& self) {
    self.SynchronizeWhile([&] {
      EXPECT_EQ(std::this_thread::get_id(), main_id);
      const int turn = ++turns;
      ran.push_back("turn " + std::to_string(turn));
      // Work handed over during a turn runs before the next turn.
      TThread::QueueOnMain(
          [&ran, turn] { ran.push_back("queued in turn " + std::to_string(turn)); });
      return turn < 3;
    });
    returned = true;
  });
  TThread::CheckSynchronize(0);
  thread.Resume();
  ASSERT_TRUE(HandOverWaiting(10s));
  for (int serving = 1; serving <= 3; ++serving) {
    TThread::CheckSynchronize(0);  // the turn waiting now, nothing handed over meanwhile
    EXPECT_EQ(turns.load(), serving);
    EXPECT_FALSE(returned.load() && serving < 3) << "returned after turn " << serving;
  }
  ASSERT_TRUE(ServeUntil([&] { return returned.load(); }));
  thread.WaitFor();
  TThread::CheckSynchronize(0);
  EXPECT_EQ(ran, (std::vector<std::string>{"turn 1", "queued in turn 1", "turn 2",
                                           "queued in turn 2", "turn 3", "queued in turn 3"}));
}

// A turn that releases its own thread (its owner goes inside the turn) is the last one; a turn
// that throws ends the turns and the exception reaches the thread.
TEST(SynchronizeWhile, EndsWhenReleasedInsideATurnOrWhenATurnThrows) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "a turn throws" : "released inside a turn");
    std::atomic<int> turns{0};
    std::string caught;
    std::atomic<bool> returned{false};
    LambdaThread thread([&](LambdaThread& self) {
      try {
        self.SynchronizeWhile([&] {
          if (++turns == 2) {
            if (throws) throw Exception("Read Error: 5");
            self.ReleaseSynchronize();
          }
          return true;
        });
      } catch (const Exception& e) {
        caught = e.Message();
      }
      returned = true;
    });
    thread.Resume();
    ASSERT_TRUE(ServeUntil([&] { return returned.load(); }));
    thread.WaitFor();
    TThread::CheckSynchronize(0);
    EXPECT_EQ(turns.load(), 2);
    EXPECT_EQ(caught, throws ? "Read Error: 5" : "");
  }
}

TEST(ThreadLifetime, FreeOnTerminateFreesTheObjectAfterExecute) {
  static std::atomic<int> alive{0};
  struct Counted : LambdaThread {
    using LambdaThread::LambdaThread;
    ~Counted() override { --alive; }
  };
  ++alive;
  auto* thread = new Counted([](LambdaThread&) {});
  thread->SetFreeOnTerminate(true);
  auto waiter = thread->GetWaiter();
  thread->Resume();
  waiter.Wait();  // valid although the object is gone
  EXPECT_EQ(alive.load(), 0);
}

TEST(ThreadLifetime, ExceptionEscapingExecuteIsReportedOnTheMainThread) {
  std::string shown;
  Application->OnShowMessage = [&](const std::string& text) { shown = text; };
  LambdaThread thread([](LambdaThread&) { throw Exception("Read Error: 5"); });
  thread.Resume();
  thread.WaitFor();
  ASSERT_TRUE(ServeUntil([&] { return !shown.empty(); }));
  Application->OnShowMessage = nullptr;
  EXPECT_EQ(shown, "Read Error: 5.");
  EXPECT_TRUE(thread.FatalException());
}

// Destroying a thread object whose Synchronize waits cancels that hand-over and refuses later
// ones: none runs, and the main thread need not serve anything for the destruction to end.
TEST(ThreadLifetime, DestructionCancelsAWaitingHandOverWithoutTheMainThread) {
  for (const bool on_main : {true, false}) {
    SCOPED_TRACE(on_main ? "destroyed on the main thread" : "destroyed on another thread");
    std::atomic<bool> ran{false};
    std::atomic<int> returned{0};
    std::atomic<bool> entered{false};
    const std::function<void(TThread&)> body = [&](TThread& self) {
      entered = true;
      self.Synchronize([&] { ran = true; });
      ++returned;
      self.Synchronize([&] { ran = true; });
      ++returned;
    };
    auto* thread = new BorrowedBodyThread(body);
    TThread::CheckSynchronize(0);
    thread->Resume();
    ASSERT_TRUE(HandOverWaiting(10s)) << "the hand-over never came";
    ASSERT_TRUE(entered);  // also orders the start of Execute before the destruction
    if (on_main) {
      HangGuard guard("destroying a thread whose hand-over waits");
      delete thread;
    } else {
      // The main thread only waits here: it serves no hand-over unless the hang guard ran out.
      auto destroyed = std::async(std::launch::async, [thread] { delete thread; });
      if (destroyed.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "destruction waited for the main thread to serve the hand-over";
        ASSERT_TRUE(
            ServeUntil([&] { return destroyed.wait_for(0s) == std::future_status::ready; }));
      }
      destroyed.get();
    }
    EXPECT_FALSE(ran) << "a hand-over of a destroyed thread ran";
    EXPECT_EQ(returned.load(), 2);
    TThread::CheckSynchronize(0);
    EXPECT_FALSE(ran);
  }
}

// A wait for a thread blocked on a hand-over that the waiting thread runs, here or further up its
// stack, cannot end before that hand-over does: it returns at once. Destroying such a thread does
// not join it; it ends by itself without touching its object again.
TEST(ThreadLifetime, AHandOverDoesNotWaitOnItsOwnThread) {
  enum class Inside { OwnHandOver, HandOverServedFromIt, DestroyedFromIt };
  for (const Inside inside :
       {Inside::OwnHandOver, Inside::HandOverServedFromIt, Inside::DestroyedFromIt}) {
    SCOPED_TRACE(static_cast<int>(inside));
    const int shown = Application->ShownMessageCount();
    std::atomic<bool> waited{false}, went_on{false};
    TThread* target = nullptr;
    LambdaThread other([&](LambdaThread& self) {
      self.Synchronize([&] {
        target->WaitFor();
        waited = true;
      });
    });
    const std::function<void(TThread&)> body = [&](TThread& self) {
      self.Synchronize([&] {
        HangGuard guard("a wait for a thread from inside its own hand-over");
        switch (inside) {
          case Inside::OwnHandOver:
            self.Terminate();
            self.WaitFor();
            waited = true;
            break;
          case Inside::HandOverServedFromIt:
            other.Resume();
            ASSERT_TRUE(ServeUntil([&] { return waited.load(); }));
            break;
          case Inside::DestroyedFromIt:
            delete target;
            waited = true;
            break;
        }
      });
      went_on = true;  // only while the object is still there
    };
    target = new BorrowedBodyThread(body);
    const TThread::Waiter end = target->GetWaiter();
    target->Resume();
    ASSERT_TRUE(ServeUntil([&] { return waited.load(); }));
    ASSERT_TRUE(ServeUntil([&] { return end.Finished(); }));
    EXPECT_EQ(went_on.load(), inside != Inside::DestroyedFromIt);
    EXPECT_EQ(Application->ShownMessageCount(), shown) << "the thread's end was reported";
    if (inside != Inside::DestroyedFromIt) delete target;
    if (inside == Inside::HandOverServedFromIt) other.WaitFor();
    EXPECT_EQ(TThread::RunningCount(), 0);
  }
}

TEST(ThreadLifetime, DestroyingANeverStartedThreadIsClean) {
  auto* thread = new LambdaThread([](LambdaThread&) { FAIL() << "must never run"; });
  delete thread;
  EXPECT_EQ(TThread::RunningCount(), 0);
}

}  // namespace
