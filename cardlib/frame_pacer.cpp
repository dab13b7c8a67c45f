#include "cardlib/frame_pacer.h"

#include <utility>

namespace cardlib {

namespace {
// How long a lossless pacer waits for a take before it looks whether it should stop.
constexpr std::chrono::milliseconds kTakeSlice{50};
}  // namespace

FramePacer::FramePacer(Mode mode, Producer producer, FrameSlot* slot,
                       std::chrono::nanoseconds period, bool lossless)
    : mode_(mode),
      lossless_(lossless),
      producer_(std::move(producer)),
      slot_(slot),
      period_(period) {}

FramePacer::~FramePacer() {
  Stop();
}

void FramePacer::Start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void FramePacer::RequestStop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

void FramePacer::Stop() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

void FramePacer::SetPeriod(std::chrono::nanoseconds period) {
  std::lock_guard lock(mutex_);
  period_ = period;
}

void FramePacer::Request() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
  }
  wake_.notify_all();
}

bool FramePacer::Stopping() {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool FramePacer::WaitUntilTaken() {
  while (!Stopping()) {
    if (slot_->WaitTaken(FrameSlot::Clock::now() + kTakeSlice)) return true;
    if (slot_->Ended()) return false;
  }
  return false;
}

bool FramePacer::ProduceOne() {
  while (!Stopping() && !slot_->Ended()) {
    FramePtr frame;
    switch (producer_(&frame)) {
      case Produced::kFrame:
        slot_->Publish(std::move(frame));
        return true;
      case Produced::kEnded:
        slot_->End(kEndOfStream);
        return false;
      case Produced::kNone:
        break;
    }
  }
  return false;
}

void FramePacer::Run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point due = Clock::now();
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (mode_ == Mode::kTick) {
        wake_.wait_until(lock, due, [&] { return stop_; });
      } else if (mode_ == Mode::kDemand) {
        wake_.wait(lock, [&] { return stop_ || wanted_; });
        wanted_ = false;
      }
      if (stop_) return;
    }
    // Demand mode is lossless by itself: the grabber asks only once it took the last frame.
    if (lossless_ && mode_ != Mode::kDemand && !WaitUntilTaken()) return;
    if (!ProduceOne()) return;
    if (mode_ == Mode::kTick) {
      std::chrono::nanoseconds period;
      {
        std::lock_guard lock(mutex_);
        period = period_;
      }
      due += period;
      // After a stall, go on from now instead of catching up with a burst of frames.
      const Clock::time_point now = Clock::now();
      if (due + period < now) due = now;
    }
  }
}

}  // namespace cardlib
