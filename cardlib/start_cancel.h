#pragma once
// The program is ending: waits for a frame give up at once instead of running to their deadline.
// Set from a signal handler, so it is a lock-free flag and nothing more.
#include <chrono>

#include "cardlib/frame_slot.h"

namespace cardlib {

void CancelWaits();
bool WaitsCancelled();

// How often a wait looks at the flag.
inline constexpr std::chrono::milliseconds kCancelSlice{50};

// FrameSlot::WaitNewer that also gives up (as timed out) once waits are cancelled.
FrameSlot::Wait WaitNewerUnlessCancelled(FrameSlot& slot, std::uint64_t* seen,
                                         FrameSlot::Clock::time_point deadline, FramePtr* frame);

}  // namespace cardlib
