#pragma once
// Watches the source while the station runs: the end of a file or an image sequence, a live
// source whose frames stop and come back, and warnings about what it delivers.
#include <string>

#include "platform/timer.h"
#include "station/station_control.h"

class SourceWatch {
 public:
  // stop_at_end: a run that counts frames or has no window to look at ends with its source
  // instead of waiting for frames that never come; otherwise the end is only reported.
  // `source` names it in the messages; `station` is told when its frames stop and come back.
  SourceWatch(bool stop_at_end, std::string source, StationControl& station);
  // Stops watching (saying the warnings not said yet); call when the message loop has ended.
  void Stop();
  bool Ended() const { return ended_; }
  // Times frames came back after they had stopped.
  long long Recoveries() const { return recoveries_; }

 private:
  void Check();
  void TellWarnings();
  void CheckFrames();

  bool stop_at_end_;
  std::string source_;
  StationControl& station_;
  bool ended_ = false;
  bool stalled_ = false;
  long long recoveries_ = 0;
  TTimer timer_{nullptr};
};
