#pragma once
// The newest frame of a source, handed from the library's threads to the grabbing thread. Older
// frames that nobody took are dropped, as on a live capture card; a producer that must lose
// none (a file, an image sequence) waits with WaitTaken before it publishes the next.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "cardlib/failure.h"
#include "cardlib/frame.h"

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
  // Waits until some frame has been published or the source has ended, taking nothing.
  Wait WaitPublished(Clock::time_point deadline);
  // Waits until the newest frame has been taken (true), or the source ended or `deadline` passed.
  bool WaitTaken(Clock::time_point deadline);

  bool HasNewer(std::uint64_t seen) const;
  bool Ended() const;
  // Ended, and the last frame published before the end has been taken.
  bool Drained() const;
  // When the newest frame was published; the slot's creation before the first one.
  Clock::time_point LastPublished() const;
  Failure EndReason() const;
  // The newest frame's source size (before any scaling on its way), or 0 x 0 before the first.
  void LatestSize(int* width, int* height) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  FramePtr latest_;
  std::uint64_t sequence_ = 0;
  std::uint64_t taken_ = 0;  // the newest sequence number a waiter took
  Clock::time_point published_at_ = Clock::now();
  bool ended_ = false;
  Failure end_reason_;
};

}  // namespace cardlib
