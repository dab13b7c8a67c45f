#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "application.h"
#include "exception.h"
#include "serve_until.h"
#include "thread.h"

namespace {

using namespace std::chrono_literals;

// A thread whose body is given by the test.
class LambdaThread : public TThread {
 public:
  explicit LambdaThread(std::function<void(LambdaThread&)> body) : body_(std::move(body)) {}
  using TThread::Synchronize;

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(LambdaThread&)> body_;
};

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
  thread.Resume();
  while (!waiting) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // let it reach the wait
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
  thread.Terminate();
  thread.ReleaseSynchronize();
  thread.WaitFor();
  SUCCEED();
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

TEST(ThreadLifetime, DestroyingANeverStartedThreadIsClean) {
  auto* thread = new LambdaThread([](LambdaThread&) { FAIL() << "must never run"; });
  delete thread;
  EXPECT_EQ(TThread::RunningCount(), 0);
}

}  // namespace
