#pragma once
// Watches the source while the station runs: the end of a file or an image sequence, a live
// source whose frames stop and come back, and warnings about what it delivers. The one reader of
// the card library's word on its source; the station's watch has it look once per tick.
#include <string>

#include "app/station_status.h"
#include "station/station_control.h"

class SourceWatch {
 public:
  // stop_at_end: a run that counts frames or has no window to look at ends with its source
  // instead of waiting for frames that never come; otherwise the end is only reported.
  // `source` names it in the messages; `station` is told when its frames stop and come back.
  SourceWatch(bool stop_at_end, std::string source, StationControl& station);
  // Looks at the source: says what is new, tells the station when frames stop or come back, and
  // ends the run at the source's end when asked to.
  void Look();
  // Says the warnings not said yet; call when the message loop has ended.
  void Stop() { TellWarnings(); }
  bool Ended() const { return ended_; }
  // As of the last look; recoveries: times frames came back after they had stopped.
  SourceState State() const {
    return {.stalled = stalled_, .ended = ended_, .recoveries = recoveries_};
  }

 private:
  void TellWarnings();
  void CheckFrames();

  bool stop_at_end_;
  std::string source_;
  StationControl& station_;
  bool ended_ = false;
  bool stalled_ = false;
  long long recoveries_ = 0;
};
