#include "platform/thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/exception.h"
#include "platform/log.h"

struct TThread::State {
  bool finished = false;   // guarded by the hand-over lock
  bool released = false;   // guarded by the hand-over lock
  std::thread::id thread;  // guarded by the hand-over lock; set as the thread is started
  // The object was destroyed, without waiting, from the hand-over its thread waited for; guarded
  // by the hand-over lock.
  bool gone = false;
  std::exception_ptr fatal;
};

namespace {

struct Request {
  const TThread::State* owner = nullptr;  // the thread it belongs to; null for reports
  TThreadMethod method;
  std::function<bool()> turn;  // instead of method: handed over again while it returns true
  bool waited = false;         // a Synchronize waits for it; a Queue does not
  std::uint64_t serial = 0;    // the order of handing over: a serving turn takes those before it
  enum { kPending, kDone, kCancelled } state = kPending;
  std::exception_ptr error;
};

// One lock and one condition for all hand-overs: few threads, rare contention, simple proofs.
struct Handover {
  std::mutex lock;
  std::condition_variable changed;
  // Every hand-over stays here until it runs: a release, a cancel or a wait that looks here
  // finds all of them, also those of a serving turn that has not reached them yet.
  std::deque<std::shared_ptr<Request>> pending;
  std::uint64_t next_serial = 0;
  int running_threads = 0;
  int event_fd = -1;
  std::thread::id main_thread = std::this_thread::get_id();
  std::function<void(std::exception_ptr)> reporter;
  bool releasing_all = false;  // quitting: no hand-over is served any more

  Handover() { event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

  void Wake() {
    std::uint64_t one = 1;
    ssize_t ignored = write(event_fd, &one, sizeof one);
    (void)ignored;
  }
  // Caller holds the lock.
  void Push(const std::shared_ptr<Request>& request) {
    request->serial = ++next_serial;
    pending.push_back(request);
    Wake();
  }
  void DrainEventFd() {
    std::uint64_t value;
    ssize_t ignored = read(event_fd, &value, sizeof value);
    (void)ignored;
  }
};

// The hand-overs this thread is running, innermost last: a method run here may serve more of
// them (a wait that serves its target's hand-overs, a nested message loop).
thread_local std::vector<const Request*> running_here;

class RunningHere {
 public:
  explicit RunningHere(const Request* request) { running_here.push_back(request); }
  ~RunningHere() { running_here.pop_back(); }
  RunningHere(const RunningHere&) = delete;
  RunningHere& operator=(const RunningHere&) = delete;
};

// True when `target` is blocked in a hand-over that this thread is running, here or further up
// its stack: it cannot end, nor be served, before this thread returns there.
bool BlockedOnThisThread(const TThread::State* target) {
  for (const Request* request : running_here)
    if (request->owner == target && request->waited) return true;
  return false;
}

Handover& GetHandover() {
  static Handover* handover = new Handover;  // lives to the very end: threads may outlive main
  return *handover;
}

void Report(Handover& h, const std::exception_ptr& error) {
  std::function<void(std::exception_ptr)> reporter;
  {
    std::lock_guard<std::mutex> guard(h.lock);
    reporter = h.reporter;
  }
  if (reporter)
    reporter(error);
  else
    LogMessage(LogPriority::Error, ExceptionMessage(error));
}

// Caller holds the lock.
void CancelPendingOf(Handover& h, const TThread::State* owner) {
  for (auto& request : h.pending)
    if (request->owner == owner) request->state = Request::kCancelled;
  std::erase_if(h.pending, [owner](const auto& r) { return r->owner == owner; });
}

void RunRequest(Handover& h, const std::shared_ptr<Request>& request) {
  {
    std::lock_guard<std::mutex> guard(h.lock);
    if (request->state != Request::kPending) return;
  }
  std::exception_ptr error;
  bool again = false;
  try {
    const RunningHere running(request.get());
    if (request->turn)
      again = request->turn();
    else
      request->method();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> guard(h.lock);
    // The next turn goes to the back of the queue, as the waiting thread would have handed it
    // over, unless the thread was released meanwhile (its owner went inside this turn). The
    // waiting thread keeps its state alive until the request is no longer pending.
    if (again && request->state == Request::kPending && !request->owner->released &&
        !h.releasing_all) {
      h.Push(request);
      return;
    }
    request->state = Request::kDone;
    request->error = error;
    request->method = nullptr;  // its captures go now, on the main thread
    request->turn = nullptr;
  }
  h.changed.notify_all();
  if (error && !request->waited) Report(h, error);  // queued work has nobody to rethrow to
}

}  // namespace

TThread::TThread() : state_(std::make_shared<State>()) {}

TThread::~TThread() {
  auto& h = GetHandover();
  bool join = false;
  {
    std::unique_lock<std::mutex> guard(h.lock);
    // A hand-over waiting now is cancelled, and any later one returns at once: the object it
    // would run on is going, and the main thread may never serve it (it is busy destroying us,
    // or destruction happens elsewhere).
    state_->released = true;
    CancelPendingOf(h, state_.get());
    // On its own thread (FreeOnTerminate) Execute has returned already; waiting would deadlock.
    join = started_ && state_->thread != std::this_thread::get_id();
    // Its thread waits for a hand-over that this thread runs: it cannot end before we return
    // there. It is not joined; it learns that the object is gone when its hand-over is over.
    if (join && BlockedOnThisThread(state_.get())) {
      state_->gone = true;
      join = false;
    }
  }
  h.changed.notify_all();
  if (join) {
    Terminate();
    GetWaiter().Wait();
  }
}

void TThread::Resume() {
  SetSuspended(false);
}

void TThread::SetSuspended(bool suspended) {
  if (suspended) {
    if (started_) throw Exception("Cannot suspend a running thread");
    return;
  }
  if (started_) return;
  auto& h = GetHandover();
  // Under the lock the new thread cannot reach its destructor before its id is noted.
  std::lock_guard<std::mutex> guard(h.lock);
  started_ = true;  // before the thread exists: a thread that frees itself reads it
  std::thread thread;
  try {
    thread = std::thread(&TThread::Run, this, state_);
  } catch (const std::system_error&) {
    started_ = false;  // no thread: nothing to wait for in the destructor
    throw;
  }
  state_->thread = thread.get_id();
  thread.detach();
  ++h.running_threads;
}

void TThread::Run(TThread* self, std::shared_ptr<State> state) {
  auto& h = GetHandover();
  bool gone = false;
  try {
    self->Execute();
  } catch (const Gone&) {
    gone = true;  // the object went from its own hand-over: nothing of it may be touched
  } catch (...) {
    auto error = std::current_exception();
    {
      std::lock_guard<std::mutex> guard(h.lock);
      state->fatal = error;
    }
    QueueOnMain([error] { Report(GetHandover(), error); });
  }
  if (!gone) {
    try {
      self->DoTerminate();
    } catch (const Gone&) {
      gone = true;
    } catch (...) {
      // A failing OnTerminate is shown like a failing Execute; the thread still ends.
      QueueOnMain([error = std::current_exception()] { Report(GetHandover(), error); });
    }
  }
  if (!gone && self->FreeOnTerminate()) delete self;
  {
    std::lock_guard<std::mutex> guard(h.lock);
    state->finished = true;
    --h.running_threads;
  }
  h.changed.notify_all();
}

void TThread::DoTerminate() {
  if (OnTerminate) Synchronize([this] { OnTerminate(this); });
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard<std::mutex> guard(GetHandover().lock);
  return state_->fatal;
}

void TThread::WaitFor() {
  GetWaiter().Wait();
}

bool TThread::Waiter::Finished() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> guard(GetHandover().lock);
  return state_->finished;
}

void TThread::Waiter::Wait() const {
  if (!state_) return;
  auto& h = GetHandover();
  const bool main = IsMainThread();
  std::unique_lock<std::mutex> guard(h.lock);
  // Waiting would be for ever: the thread ends only after we return to the hand-over it waits for.
  // It was released or terminated by whoever waits; it ends by itself once that hand-over is over.
  if (BlockedOnThisThread(state_.get())) return;
  while (!state_->finished) {
    std::shared_ptr<Request> own;
    if (main) {
      // Serve the hand-overs of the thread being waited for, and only those: others would run
      // work in the middle of whatever the main thread is doing (closing a port, say).
      for (auto it = h.pending.begin(); it != h.pending.end(); ++it) {
        if ((*it)->owner == state_.get()) {
          own = *it;
          h.pending.erase(it);
          break;
        }
      }
    }
    if (own) {
      guard.unlock();
      RunRequest(h, own);
      guard.lock();
      continue;
    }
    h.changed.wait(guard);
  }
}

void TThread::ReleaseSynchronize() {
  auto& h = GetHandover();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    state_->released = true;
    CancelPendingOf(h, state_.get());
  }
  h.changed.notify_all();
}

namespace {

// Hands `request` to the main thread and waits until it has run (rethrowing what it threw) or was
// cancelled; nothing is handed over for a released thread.
void HandOverAndWait(const TThread::State& owner, const std::shared_ptr<Request>& request) {
  auto& h = GetHandover();
  request->owner = &owner;
  request->waited = true;
  std::unique_lock<std::mutex> guard(h.lock);
  if (owner.released || h.releasing_all) return;
  h.Push(request);
  h.changed.notify_all();  // a main thread in WaitFor may be waiting for exactly this
  h.changed.wait(guard, [&] { return request->state != Request::kPending; });
  if (owner.gone) throw TThread::Gone{};
  if (request->state == Request::kDone && request->error) std::rethrow_exception(request->error);
}

}  // namespace

void TThread::Synchronize(const TThreadMethod& method) {
  if (IsMainThread()) {
    method();
    return;
  }
  auto request = std::make_shared<Request>();
  request->method = method;
  HandOverAndWait(*state_, request);
}

void TThread::SynchronizeWhile(const std::function<bool()>& turn) {
  if (IsMainThread()) {
    while (turn()) {
    }
    return;
  }
  auto request = std::make_shared<Request>();
  request->turn = turn;
  HandOverAndWait(*state_, request);
}

void TThread::Queue(const TThreadMethod& method) {
  auto& h = GetHandover();
  auto request = std::make_shared<Request>();
  request->owner = state_.get();
  request->method = method;
  std::lock_guard<std::mutex> guard(h.lock);
  if (state_->released) return;
  h.Push(request);
}

void TThread::QueueOnMain(const TThreadMethod& method) {
  auto& h = GetHandover();
  auto request = std::make_shared<Request>();
  request->method = method;
  std::lock_guard<std::mutex> guard(h.lock);
  h.Push(request);
}

bool TThread::CheckSynchronize(int timeoutMs) {
  auto& h = GetHandover();
  std::uint64_t last = 0;
  {
    std::unique_lock<std::mutex> guard(h.lock);
    if (h.pending.empty() && timeoutMs > 0)
      h.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                         [&] { return !h.pending.empty(); });
    h.DrainEventFd();
    if (h.pending.empty()) return false;
    // Only what waits now: work handed over meanwhile waits for the next turn of the event loop,
    // so a busy thread cannot starve input and painting.
    last = h.pending.back()->serial;
  }
  // One at a time out of the shared queue, never a private batch: a method run here may close a
  // port and wait for its reader, whose own hand-over must still be found there and released.
  bool ran = false;
  for (;;) {
    std::shared_ptr<Request> request;
    {
      std::lock_guard<std::mutex> guard(h.lock);
      if (h.pending.empty() || h.pending.front()->serial > last) break;
      request = std::move(h.pending.front());
      h.pending.pop_front();
    }
    RunRequest(h, request);
    ran = true;
  }
  return ran;
}

int TThread::SynchronizeEventFd() {
  return GetHandover().event_fd;
}

bool TThread::IsMainThread() {
  auto& h = GetHandover();
  std::lock_guard<std::mutex> guard(h.lock);
  return std::this_thread::get_id() == h.main_thread;
}

void TThread::SetMainThread() {
  auto& h = GetHandover();
  std::lock_guard<std::mutex> guard(h.lock);
  h.main_thread = std::this_thread::get_id();
}

bool TThread::ReleaseAndWaitForAll(int timeoutMs) {
  auto& h = GetHandover();
  std::unique_lock<std::mutex> guard(h.lock);
  h.releasing_all = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (h.running_threads > 0) {
    for (auto& request : h.pending)
      if (request->waited) request->state = Request::kCancelled;
    std::erase_if(h.pending, [](const auto& r) { return r->waited; });
    h.changed.notify_all();
    if (h.changed.wait_until(guard, deadline) == std::cv_status::timeout)
      return h.running_threads == 0;
  }
  return true;
}

int TThread::RunningCount() {
  auto& h = GetHandover();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.running_threads;
}

void TThread::SetExceptionReporter(std::function<void(std::exception_ptr)> reporter) {
  auto& h = GetHandover();
  std::lock_guard<std::mutex> guard(h.lock);
  h.reporter = std::move(reporter);
}
