#include "serial/pulse_writer.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <utility>

#include "platform/log.h"

namespace serial {

namespace {

// High enough to run before ordinary work, low enough to leave room to the system's own
// real-time threads (interrupt threads run at 50).
constexpr int kWantedPriority = 10;

void Say(LogPriority priority, const std::string& text) {
  static std::once_flag said;
  std::call_once(said, [&] { LogMessage(priority, text); });
}

// Real-time where granted (RLIMIT_RTPRIO, or the capability to ignore it); ordinary otherwise.
void TakePriority() {
  sched_param param{};
  param.sched_priority = kWantedPriority;
  int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  rlimit limit{};
  const bool limited = getrlimit(RLIMIT_RTPRIO, &limit) == 0;
  if (error == EPERM && limited && limit.rlim_cur > 0) {
    // The limit grants less than we asked for: take what it grants.
    param.sched_priority = static_cast<int>(limit.rlim_cur);
    error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }
  if (error == 0) {
    Say(LogPriority::Info, "pulses are timed at real-time priority (SCHED_FIFO " +
                               std::to_string(param.sched_priority) + ").");
    return;
  }
  Say(LogPriority::Warning,
      "pulses are timed at ordinary priority (no real-time priority granted: "
      "RLIMIT_RTPRIO " +
          (limited ? std::to_string(limit.rlim_cur) : std::string("unknown")) +
          "); a busy machine may lengthen them.");
}

// Only the faults reach this thread: signals sent to the process go to the others, so nothing
// breaks into a write or the pause.
void BlockAsynchronousSignals() {
  sigset_t set;
  sigfillset(&set);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
    sigdelset(&set, fault);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The pulse under way, as the signal handlers see it.
enum PulseState : int { kIdle, kInPulse, kStopAsked };
std::atomic<int> g_pulse_state{kIdle};
std::atomic<bool> g_ending{false};
// Wakes the pause; made once, before the first pulse, and kept for the process's life.
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read and written from signal handlers");

void WakeThePause() {
  const int fd = g_wake_fd.load();
  if (fd < 0) return;  // no pulse ever started
  const std::uint64_t one = 1;
  const int saved_errno = errno;
  ssize_t ignored = write(fd, &one, sizeof one);
  (void)ignored;
  errno = saved_errno;
}

bool PauseCut() {
  return g_ending.load() || g_pulse_state.load() == kStopAsked;
}

void SleepUntil(const timespec& deadline) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// The steady clock counts from CLOCK_MONOTONIC's zero (libstdc++ reads it with clock_gettime).
timespec OnMonotonicClock(PulseWriter::Clock::time_point when) {
  const long long nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  return timespec{static_cast<time_t>(nanos / 1'000'000'000),
                  static_cast<long>(nanos % 1'000'000'000)};
}

// Sleeps to `deadline` on `timer_fd` (a monotonic timerfd), or less when a signal cuts the pause
// short: true then. Without the descriptors the pause cannot be cut and is slept whole.
bool Pause(int timer_fd, PulseWriter::Clock::time_point deadline) {
  if (PauseCut()) return true;
  const int wake_fd = g_wake_fd.load();
  itimerspec when{};
  when.it_value = OnMonotonicClock(deadline);
  if (timer_fd < 0 || wake_fd < 0 ||
      timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
    SleepUntil(when.it_value);
    return false;
  }
  std::uint64_t count = 0;
  for (;;) {
    pollfd fds[2] = {{timer_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR: only a fault's handler runs on this thread
    if (fds[0].revents & POLLIN) {
      ssize_t ignored = read(timer_fd, &count, sizeof count);
      (void)ignored;
      return false;
    }
    if (fds[1].revents & POLLIN) {
      ssize_t ignored = read(wake_fd, &count, sizeof count);
      (void)ignored;
      if (PauseCut()) {
        const itimerspec disarm{};
        timerfd_settime(timer_fd, 0, &disarm, nullptr);
        return true;
      }
    }
  }
}

}  // namespace

void EndPulses() {
  g_ending.store(true);
  WakeThePause();
}

bool StopAfterPulse() {
  int expected = kInPulse;
  if (g_pulse_state.compare_exchange_strong(expected, kStopAsked)) {
    WakeThePause();
    return true;
  }
  return expected == kStopAsked;  // asked already: the pulse thread stops the process
}

PulseWriter::~PulseWriter() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

PulseWriter::Result PulseWriter::Pulse(const PosixPort& port, std::string_view command,
                                       std::string_view stop,
                                       std::chrono::milliseconds pulse_length,
                                       std::chrono::milliseconds per_byte) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!thread_.joinable()) thread_ = std::thread(&PulseWriter::Run, this);
  port_ = &port;
  command_ = command;
  stop_ = stop;
  pulse_length_ = pulse_length;
  per_byte_ = per_byte;
  result_.reset();
  changed_.notify_all();
  changed_.wait(guard, [this] { return result_.has_value(); });
  port_ = nullptr;
  return *std::exchange(result_, std::nullopt);
}

void PulseWriter::Run() {
  BlockAsynchronousSignals();
  TakePriority();
  static std::once_flag made;
  std::call_once(made, [] { g_wake_fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
  const int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || (port_ && !result_); });
    if (stopping_) break;
    const PosixPort& port = *port_;
    const std::string_view command = command_, stop = stop_;
    const std::chrono::milliseconds pulse_length = pulse_length_, per_byte = per_byte_;
    guard.unlock();
    g_pulse_state.store(kInPulse);
    // The caller waits for the result: the port and the bytes stay put meanwhile.
    Result result;
    result.command =
        port.Write(command.data(), command.size(), per_byte * static_cast<int>(command.size()));
    if (result.command.status == WriteStatus::kDone) {
      result.command_left = Clock::now();
      // A zero-length pulse needs no timer (arming one costs a system call and a wake-up).
      if (pulse_length.count() > 0)
        result.cut_short = Pause(timer_fd, result.command_left + pulse_length);
      result.stop = port.Write(stop.data(), stop.size(), per_byte * static_cast<int>(stop.size()));
      if (result.stop->status == WriteStatus::kDone) {
        result.stop_left = Clock::now();
        if (!result.cut_short)
          result.overrun = result.stop_left - result.command_left - pulse_length;
      }
    }
    // A stop signal came during the pulse: the process stops now, its lens stopped.
    if (g_pulse_state.exchange(kIdle) == kStopAsked) kill(getpid(), SIGSTOP);
    guard.lock();
    result_ = std::move(result);
    changed_.notify_all();
  }
  guard.unlock();
  if (timer_fd >= 0) close(timer_fd);
}

}  // namespace serial
