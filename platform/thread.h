#pragma once
// Threads that hand work over to the main thread and wait for it.
//
// Synchronize blocks the calling thread until the main thread has run the method, and throws
// again in the calling thread what the method threw. The main thread serves these hand-overs
// whenever it serves its messages (or calls CheckSynchronize). ReleaseSynchronize frees a thread
// that waits, or will wait, in Synchronize without running its method: the way out when the main
// thread must wait for a thread that waits for the main thread.
//
// A hand-over cannot wait on itself: every thread knows which hand-overs it is running, so a wait
// for a thread blocked on one of them (a reader's port closed from the reader's own packet, a
// thread destroyed from its own hand-over) returns at once instead of waiting for ever.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include "platform/component.h"

using TThreadMethod = std::function<void()>;

class TThread : public TObject {
 public:
  struct State;  // outlives the object, so a thread that frees itself can still be waited for

  // Threads are always created suspended here: SetSuspended(false) or Resume starts them.
  TThread();
  // A thread that has started and not finished is terminated and waited for, unless it is the
  // calling thread (FreeOnTerminate frees it) or it waits for a hand-over that the calling thread
  // is running: then it is not joined, its Synchronize throws Gone once that hand-over is over,
  // and it ends by itself without touching the object again.
  ~TThread() override;

  // Thrown out of Synchronize in a thread whose object was destroyed from the hand-over it waited
  // for. Execute must let it pass (catch it nowhere): nothing of the object is left to go on with.
  struct Gone {};

  void Resume();
  void SetSuspended(bool suspended);  // true on a started thread is refused with an Exception
  bool Suspended() const { return !started_; }

  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

  bool FreeOnTerminate() const { return free_on_terminate_.load(); }
  void SetFreeOnTerminate(bool value) { free_on_terminate_.store(value); }

  // Waits until Execute has returned and, with FreeOnTerminate, the object is gone. On the main
  // thread it still serves this thread's own hand-overs while it waits, so it cannot deadlock.
  // Called from inside a hand-over of this thread (or further up the stack of one), it returns
  // at once: the thread cannot end before that hand-over does.
  void WaitFor();
  // A handle for waiting that stays valid after the object freed itself.
  class Waiter {
   public:
    Waiter() = default;
    void Wait() const;
    bool Finished() const;

   private:
    friend class TThread;
    explicit Waiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  Waiter GetWaiter() const { return Waiter(state_); }

  // Main thread: drop this thread's pending hand-overs and make every later Synchronize of it
  // return at once without running its method. One that runs already is finished first.
  void ReleaseSynchronize();

  // The exception that escaped Execute, if any (read after the thread finished).
  std::exception_ptr FatalException() const;

  TNotifyEvent OnTerminate;  // run on the main thread through Synchronize when Execute ends

  // Runs the method on the main thread and waits; on the main thread itself it just runs it.
  void Synchronize(const TThreadMethod& method);
  // Synchronize(turn) again and again while turn returns true, each turn a hand-over of its own
  // in the shared queue, as a loop around Synchronize would make them, but the main thread hands
  // over the next turn itself: this thread is not woken between turns. Returns once a turn
  // returns false, the thread is released, or a turn throws (thrown again here).
  void SynchronizeWhile(const std::function<bool()>& turn);
  // Runs the method on the main thread later, without waiting. Dropped if this thread object is
  // destroyed first.
  void Queue(const TThreadMethod& method);
  // Queued work that belongs to no thread (reports): runs later on the main thread.
  static void QueueOnMain(const TThreadMethod& method);

  // Main thread: runs the hand-overs waiting now; waits up to timeoutMs for one if none waits.
  // Returns true if it ran any.
  static bool CheckSynchronize(int timeoutMs = 0);
  // A file descriptor that becomes readable when hand-overs wait (the event loop watches it).
  static int SynchronizeEventFd();
  static bool IsMainThread();
  // The thread on which hand-overs are run; set once the application object exists.
  static void SetMainThread();

  // Quitting: release every thread's hand-overs and wait (bounded) until all threads have ended.
  // Returns false if some thread was still running at the deadline.
  static bool ReleaseAndWaitForAll(int timeoutMs);
  static int RunningCount();

  // Where an exception that escapes Execute is reported (the application's display); it runs on
  // the main thread. Default: one line on standard error.
  static void SetExceptionReporter(std::function<void(std::exception_ptr)> reporter);

 protected:
  virtual void Execute() = 0;
  // Runs on this thread after Execute ended, normally or by an exception.
  virtual void DoTerminate();

 private:
  static void Run(TThread* self, std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> free_on_terminate_{false};
  bool started_ = false;
};
