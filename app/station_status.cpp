/*
 * Gathers the station's state into one value by asking the station and the run record and copying
 * in the source's state. It changes none of them.
 */
#include "app/station_status.h"

#include "station/station_control.h"

// The caller must have the source watch look first, since `source` is taken as given. `now` serves
// as both the time stamp and the end of the frame age, so the two agree.
StationStatus MakeStationStatus(const StationControl& station, const RunRecord& record,
                                const SourceState& source, StationStatus::Clock::time_point now) {
  StationStatus s;
  s.taken = now;
  s.figures = record.Figures();
  // Made from the copied figures, not from the record again, so the line and the numbers match.
  s.summary = SummaryLine(s.figures);
  s.last_count = record.LastCounted();
  s.last_pulse = record.LastPulseAsked();

  s.auto_mode = station.AutoMode();
  s.auto_wanted = station.AutoModeWanted();
  s.lens_line_up = station.LensLineUp();
  if (!s.lens_line_up) s.lens_line_reason = station.LensLineReason();
  s.lens_reconnects = station.LensReconnects();

  s.source = source;
  // An ended file or sequence brings no more frames either.
  s.frames_arriving = !source.stalled && !source.ended;
  // With the last frame handled at 10.0 s and `now` at 10.3 s, the age is 300 ms.
  s.frame_age = now - record.LastFrameAt();

  s.record = {.open = record.RecordOpen(),
              .writing = record.RecordWriting(),
              .rows_lost = record.RowsLost(),
              .write_errors = record.RecordWriteErrors(),
              .error = record.RecordError()};

  const analysis::Tuning& tuning = station.Tuning();
  s.band = tuning.band;
  s.threshold = tuning.threshold;
  s.pulse_length = station.PulseLength();
  return s;
}
