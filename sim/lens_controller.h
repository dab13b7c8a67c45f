#pragma once
// A simulated zoom lens controller on a pseudo-terminal: the station opens DevicePath() as its
// serial port. It takes the three 8-byte commands ":WFCBB99" (zoom tele), ":WFCBB9B" (zoom wide)
// and ":WFCBBFE" (zoom stop); while tele or wide is in force the zoom factor moves at `speed`
// towards the limit, and it stops at zoom stop or at the limit. Anything else is counted and
// ignored. Every command is logged with its time, one line each. The exclusive-open flag that a
// station killed on the line could not clear is cleared once its side is closed, so the next
// station gets the line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace sim {

struct LensOptions {
  double min_zoom = 1.0;   // wide end
  double max_zoom = 10.0;  // tele end
  double start_zoom = 1.0;
  double speed = 1.0;  // zoom units per second while tele or wide is in force
  // Sent back after each command understood, when not empty.
  std::string reply;
  // Log: to this stream (not closed) or, when log_path is set, to that file (appended).
  std::FILE* log = nullptr;
  std::string log_path;
};

struct LensCounts {
  std::uint64_t tele = 0;
  std::uint64_t wide = 0;
  std::uint64_t stop = 0;
  std::uint64_t ignored = 0;  // pieces of input that were no command
};

class LensController {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the pseudo-terminal pair and starts serving. Throws std::exception on failure
  // (options out of order, no pseudo-terminal, log file not writable).
  explicit LensController(LensOptions options = {});
  // Stops serving and closes both ends.
  ~LensController();
  LensController(const LensController&) = delete;
  LensController& operator=(const LensController&) = delete;

  // The device the station opens (the pseudo-terminal's slave side).
  const std::string& DevicePath() const;
  // The zoom factor now; any thread.
  double ZoomPosition() const;
  LensCounts Counts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sim
