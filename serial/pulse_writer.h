#pragma once
// A lens pulse timed on a thread of its own: the command, a sleep to an absolute deadline on the
// monotonic clock, the stop. The pause then keeps its length when the main thread is slow to be
// scheduled (a busy machine): nothing else runs in front of the stop's write, and the thread has
// real-time priority where the system grants it. Which priority it has is said once per process,
// on standard error, as the first pulse thread starts.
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
  struct Result {
    WriteResult command;
    std::optional<WriteResult> stop;  // none when the command did not go out whole
  };

  PulseWriter() = default;
  ~PulseWriter();
  PulseWriter(const PulseWriter&) = delete;
  PulseWriter& operator=(const PulseWriter&) = delete;

  // Writes `command`, waits `pause` from the moment it has left the output queue, writes `stop`;
  // each write allowed `per_byte` for each of its bytes (PosixPort::Write). Returns when the
  // pulse is over. The thread is started at the first pulse.
  Result Pulse(const PosixPort& port, std::string_view command, std::string_view stop,
               std::chrono::milliseconds pause, std::chrono::milliseconds per_byte);

 private:
  void Run();

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;
  // The pulse handed over, while it waits or runs; guarded by lock_.
  const PosixPort* port_ = nullptr;
  std::string_view command_, stop_;
  std::chrono::milliseconds pause_{0}, per_byte_{0};
  std::optional<Result> result_;  // guarded by lock_
  std::thread thread_;
};

}  // namespace serial
