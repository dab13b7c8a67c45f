#include "app/station_watch.h"

#include <algorithm>
#include <utility>

#include "app/source_watch.h"

StationWatch::StationWatch(const StationControl& station, const RunRecord& record,
                           SourceWatch& source, std::vector<StatusReader*> readers)
    : station_(station), record_(record), source_(source), readers_(std::move(readers)) {
  std::erase(readers_, nullptr);
  timer_.SetInterval(kTickMs);
  timer_.OnTimer = [this](TObject*) { Tick(); };
  Tick();
}

void StationWatch::Tick() {
  for (StatusReader* reader : readers_) reader->BeforeStatus();
  // The source watch tells the station when frames stop or come back: the status shows the
  // station as the watch left it.
  source_.Look();
  status_ = MakeStationStatus(station_, record_, source_.State(), StationStatus::Clock::now());
  for (StatusReader* reader : readers_) reader->StatusMade(status_);
}
