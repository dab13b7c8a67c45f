#pragma once
// A lens pulse timed on a thread of its own: the command, a sleep to an absolute deadline on the
// monotonic clock, the stop. The pause then keeps its length when the main thread is slow to be
// scheduled (a busy machine): nothing else runs in front of the stop's write, and the thread has
// real-time priority where the system grants it. Which priority it has is said once per process,
// on standard error, as the first pulse thread starts.
//
// A signal cuts the pause short (EndPulses, StopAfterPulse): the zoom stop is written at once.
// The main thread sends one pulse at a time, so there is at most one pause to cut.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "serial/posix_port.h"

namespace serial {

class PulseWriter {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock the pause sleeps on

  struct Result {
    WriteResult command;
    std::optional<WriteResult> stop;  // none when the command did not go out whole
    // When each write was done: its bytes had left the kernel's output queue (PosixPort::Write).
    // On a pseudo-terminal that is the moment the write returned; on a UART the bytes may still
    // be in its transmit FIFO, on their way out at the line's pace, the stop's as the command's.
    // Set only for a write that was done (kDone).
    Clock::time_point command_left{}, stop_left{};
    // A pulse written whole: how much longer than asked the command stood before its stop was
    // written whole (never negative); zero otherwise, and for a pulse cut short.
    Clock::duration overrun{};
    // A signal ended the pause early (EndPulses, StopAfterPulse): the stop went at once.
    bool cut_short = false;
  };

  PulseWriter() = default;
  ~PulseWriter();
  PulseWriter(const PulseWriter&) = delete;
  PulseWriter& operator=(const PulseWriter&) = delete;

  // Writes `command`, sleeps until `pulse_length` after the moment it had left the output queue
  // (so stop_left is never before command_left + pulse_length, unless cut short), writes `stop`;
  // each write allowed `per_byte` for each of its bytes (PosixPort::Write). Returns when the
  // pulse is over. The thread is started at the first pulse.
  Result Pulse(const PosixPort& port, std::string_view command, std::string_view stop,
               std::chrono::milliseconds pulse_length, std::chrono::milliseconds per_byte);

 private:
  void Run();

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;
  // The pulse handed over, while it waits or runs; guarded by lock_.
  const PosixPort* port_ = nullptr;
  std::string_view command_, stop_;
  std::chrono::milliseconds pulse_length_{0}, per_byte_{0};
  std::optional<Result> result_;  // guarded by lock_
  std::thread thread_;
};

// For a termination signal's handler (async-signal-safe): the station is ending, so the pulse
// in its pause writes its stop at once, and so does any pulse after it.
void EndPulses();
// For a stop signal's handler (async-signal-safe; StopInOrderOnStopSignals): when a pulse is
// under way it writes its stop at once, the pulse thread then stops the process (SIGSTOP), and
// this returns true; false when no pulse is under way, for the caller to stop the process. After
// SIGCONT the pulses go on as before.
bool StopAfterPulse();

}  // namespace serial
