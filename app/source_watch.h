#pragma once
// Watches for the end of a file or an image sequence while the station runs.
#include "timer.h"

class SourceWatch {
 public:
  // stop_at_end: a run that counts frames or has no window to look at ends with its source
  // instead of waiting for frames that never come; otherwise the end is only reported.
  explicit SourceWatch(bool stop_at_end);
  // Stops watching; call when the message loop has ended.
  void Stop() { timer_.SetEnabled(false); }
  bool Ended() const { return ended_; }

 private:
  void Check();

  bool stop_at_end_;
  bool ended_ = false;
  TTimer timer_{nullptr};
};
