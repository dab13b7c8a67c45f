#pragma once
// The station's one watch on the main loop: ten times a second it carries out what waits for the
// station (commands from afar), lets the source watch look at the source, makes the station's
// status once and hands it to every reader. A main loop held up makes no status, so nothing
// reports a station that is not running as running.
#include <vector>

#include "app/station_status.h"
#include "platform/timer.h"

class SourceWatch;

class StationWatch {
 public:
  static constexpr int kTickMs = 100;

  // Makes the first status at once and then every tick; everything given outlives it, and the
  // readers are told in the order given (null ones are left out).
  StationWatch(const StationControl& station, const RunRecord& record, SourceWatch& source,
               std::vector<StatusReader*> readers);
  // Stops ticking; call when the message loop has ended.
  void Stop() { timer_.SetEnabled(false); }
  // The status the last tick made.
  const StationStatus& Status() const { return status_; }

 private:
  void Tick();

  const StationControl& station_;
  const RunRecord& record_;
  SourceWatch& source_;
  std::vector<StatusReader*> readers_;
  StationStatus status_;
  TTimer timer_{nullptr};
};
