#pragma once
// The newest frame of a source, handed from the library's threads to the grabbing thread. Older
// frames that nobody took are dropped, as on a live capture card.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "failure.h"
#include "frame.h"

namespace cardlib {

// The reason a source gives when it has played to its end.
inline constexpr const char* kEndOfStream = "end of stream";

class FrameSlot {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Wait { kFrame, kEnded, kTimedOut };

  // Publishes a frame; it replaces one that was not taken yet.
  void Publish(FramePtr frame);
  // The source has ended or failed for good: no more frames will come. The first reason stays.
  void End(const std::string& reason, KxErrorKind kind = kxeOther);

  // Waits until a frame newer than `*seen` is there (then takes it and updates `*seen`), the
  // source has ended with nothing newer left, or `deadline` passes.
  Wait WaitNewer(std::uint64_t* seen, Clock::time_point deadline, FramePtr* frame);

  bool HasNewer(std::uint64_t seen) const;
  bool Ended() const;
  Failure EndReason() const;
  // The newest frame's size, or 0 x 0 before the first one.
  void LatestSize(int* width, int* height) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  FramePtr latest_;
  std::uint64_t sequence_ = 0;
  bool ended_ = false;
  Failure end_reason_;
};

}  // namespace cardlib
