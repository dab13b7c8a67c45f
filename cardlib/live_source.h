#pragma once
// A live source (a V4L2 device, a network stream, a FIFO's writer) that comes back: when its
// pipeline fails or its stream ends after it has delivered, it is built and started again once a
// second until it delivers again. Frames that waited in buffers while it was quiet are dropped on
// its return.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cardlib/failure.h"
#include "cardlib/frame_pacer.h"
#include "cardlib/frame_slot.h"
#include "cardlib/pipeline.h"

namespace cardlib {

class LiveSource {
 public:
  // Builds one pipeline that reports its errors to `faults`.
  using Factory = std::function<std::unique_ptr<Pipeline>(FrameSlot* faults, Failure* error)>;

  // Opened again every `waits::Wait::kReopen`. A source that stays open but delivers nothing for
  // `waits::Wait::kStall` is stopped and opened again, as one that failed (a driver that loops on
  // empty reads, a camera whose firmware hung); a slow source (a time-lapse camera) gets several
  // of its own frame periods.
  static constexpr int kStallPeriods = 5;
  // Frames closer together than this after a quiet spell are a backlog, not live frames.
  static constexpr std::chrono::milliseconds kBacklogGap{10};

  // A failure before the first frame ends `slot` with its reason: a source that never worked is
  // not retried. `reopen_when_quiet` false: a quiet source is waited for, never opened again
  // for being quiet (a FIFO: its stream read anew from the middle would never find the start of
  // a frame again); only its end or an error rebuilds it.
  LiveSource(Factory factory, FrameSlot* slot, bool reopen_when_quiet = true);
  ~LiveSource();
  LiveSource(const LiveSource&) = delete;
  LiveSource& operator=(const LiveSource&) = delete;

  // Builds and starts the first pipeline on the caller's thread.
  bool Open(Failure* error);
  // The producer, on the pacer's thread.
  FramePacer::Produced Next(FramePtr* frame);
  // Stops and releases the pipeline; the pacer must have stopped.
  void Close();
  // Why frames stopped (the error, or that the stream ended); empty while it delivers or when
  // it only went quiet. Any thread.
  std::string Problem() const;
  // The source's own frame period as it delivers (the shortest of its last few gaps, so that a
  // spell without frames does not count), or zero before it has delivered two frames. Any
  // thread.
  std::chrono::nanoseconds Period() const;

 private:
  using Clock = std::chrono::steady_clock;
  void SetProblem(const std::string& text);
  void Lose(const Failure& why);
  void NoteGap(Clock::duration gap);

  Factory factory_;
  FrameSlot* slot_;
  // Declared before the pipeline, which reports into it until it is gone.
  std::unique_ptr<FrameSlot> faults_;
  std::unique_ptr<Pipeline> pipeline_;
  bool reopen_when_quiet_;
  bool delivered_ = false;
  std::array<Clock::duration, 4> gaps_{};  // the last gaps between frames, oldest overwritten
  std::size_t gaps_noted_ = 0;
  std::atomic<std::chrono::nanoseconds::rep> period_ns_{0};
  Clock::time_point last_frame_{};
  Clock::time_point opened_{};
  Clock::time_point next_attempt_{};
  mutable std::mutex problem_mutex_;
  std::string problem_;
};

}  // namespace cardlib
