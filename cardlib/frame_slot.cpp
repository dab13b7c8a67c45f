#include "cardlib/frame_slot.h"

#include <utility>

namespace cardlib {

void FrameSlot::Publish(FramePtr frame) {
  FramePtr replaced;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    replaced = std::exchange(latest_, std::move(frame));
    ++sequence_;
    published_at_ = Clock::now();
  }
  changed_.notify_all();
  // `replaced` may hold the last reference to a mapped GStreamer buffer: it is released here,
  // outside the lock.
}

void FrameSlot::End(const std::string& reason, KxErrorKind kind) {
  // Notified under the lock: a waiter that sees the end may destroy the slot at once (a live
  // source drops the fault slot of a failed attempt).
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  end_reason_.Set(reason, kind);
  changed_.notify_all();
}

FrameSlot::Wait FrameSlot::WaitNewer(std::uint64_t* seen, Clock::time_point deadline,
                                     FramePtr* frame) {
  std::unique_lock lock(mutex_);
  const bool ready =
      changed_.wait_until(lock, deadline, [&] { return (sequence_ > *seen && latest_) || ended_; });
  if (sequence_ > *seen && latest_) {
    *seen = sequence_;
    taken_ = sequence_;
    *frame = latest_;
    lock.unlock();
    changed_.notify_all();  // a producer may wait for the take
    return Wait::kFrame;
  }
  return ready ? Wait::kEnded : Wait::kTimedOut;
}

FrameSlot::Wait FrameSlot::WaitPublished(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return sequence_ > 0 || ended_; });
  if (sequence_ > 0) return Wait::kFrame;
  return ended_ ? Wait::kEnded : Wait::kTimedOut;
}

bool FrameSlot::WaitTaken(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return taken_ == sequence_ || ended_; }) &&
         !ended_;
}

bool FrameSlot::Drained() const {
  std::lock_guard lock(mutex_);
  return ended_ && taken_ == sequence_;
}

FrameSlot::Clock::time_point FrameSlot::LastPublished() const {
  std::lock_guard lock(mutex_);
  return published_at_;
}

bool FrameSlot::HasNewer(std::uint64_t seen) const {
  std::lock_guard lock(mutex_);
  return sequence_ > seen && latest_;
}

bool FrameSlot::Ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

Failure FrameSlot::EndReason() const {
  std::lock_guard lock(mutex_);
  return end_reason_;
}

void FrameSlot::LatestSize(int* width, int* height) const {
  std::lock_guard lock(mutex_);
  *width = *height = 0;
  if (!latest_) return;
  *width = latest_->view.SourceWidth();
  *height = latest_->view.SourceHeight();
}

}  // namespace cardlib
