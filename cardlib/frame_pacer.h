#pragma once
// The library's own thread that takes frames from a producer (the pipeline's sink or an
// in-process renderer) and publishes them into the frame slot:
// - follow: as fast as the producer delivers them (live devices, files played in real time);
// - tick: one frame per frame period, like a camera of that standard;
// - demand: one frame each time the grabber asks for one (unpaced).
// A lossless pacer (files and image sequences, whose every frame counts) publishes a frame only
// once the one before it has been taken.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "cardlib/frame_slot.h"

namespace cardlib {

class FramePacer {
 public:
  enum class Mode { kFollow, kTick, kDemand };
  enum class Produced { kFrame, kNone, kEnded };
  // Makes one frame, or returns kNone after a short wait (so that Stop is noticed), or kEnded.
  using Producer = std::function<Produced(FramePtr*)>;

  FramePacer(Mode mode, Producer producer, FrameSlot* slot, std::chrono::nanoseconds period,
             bool lossless = false);
  ~FramePacer();
  FramePacer(const FramePacer&) = delete;
  FramePacer& operator=(const FramePacer&) = delete;

  void Start();
  // Asks the thread to stop without waiting for it, so that a producer released right after
  // (by stopping its pipeline) does not try again.
  void RequestStop();
  void Stop();  // asks and joins the thread
  void SetPeriod(std::chrono::nanoseconds period);
  void Request();  // demand mode: one more frame is wanted
  Mode mode() const { return mode_; }

 private:
  void Run();
  bool ProduceOne();
  bool Stopping();
  bool WaitUntilTaken();

  const Mode mode_;
  const bool lossless_;
  Producer producer_;
  FrameSlot* slot_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::nanoseconds period_;
  bool stop_ = false;
  bool wanted_ = false;
  std::thread thread_;
};

}  // namespace cardlib
