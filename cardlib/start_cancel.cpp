/*
 * Cuts a wait for a frame short when the process is told to stop. The wait runs in slices of
 * kCancelSlice and looks at one process-wide flag between them; nothing clears that flag again.
 */
#include "cardlib/start_cancel.h"

#include <algorithm>
#include <atomic>

namespace cardlib {
namespace {

std::atomic<bool> g_cancelled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

void CancelWaits() {
  g_cancelled.store(true);
}

bool WaitsCancelled() {
  return g_cancelled.load();
}

FrameSlot::Wait WaitNewerUnlessCancelled(FrameSlot& slot, std::uint64_t* seen,
                                         FrameSlot::Clock::time_point deadline, FramePtr* frame) {
  while (true) {
    const FrameSlot::Clock::time_point slice =
        std::min(deadline, FrameSlot::Clock::now() + kCancelSlice);
    const FrameSlot::Wait result = slot.WaitNewer(seen, slice, frame);
    // A frame or an end found in this slice is returned even when waits are cancelled.
    if (result != FrameSlot::Wait::kTimedOut) return result;
    if (WaitsCancelled() || FrameSlot::Clock::now() >= deadline) return result;
  }
}

}  // namespace cardlib
