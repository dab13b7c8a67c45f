#pragma once
// The station's status: one value, made once per tick on the main thread from the owners of its
// parts (the station, the run record, the source watch), and read by everything that shows or
// reports the station (metrics, the web view, systemd, the summary). Whatever it says is worked
// out here and nowhere else.
#include <chrono>
#include <optional>
#include <string>

#include "app/run_record.h"
#include "station/frame_analysis.h"

class StationControl;

// The source as its watch knows it.
struct SourceState {
  bool stalled = false;  // no frame came for a while (the card library says so)
  bool ended = false;    // a file or an image sequence came to its end
  long long recoveries = 0;
};

// The record file (--record) as the run record knows it.
struct RecordState {
  bool open = false;     // a record file was asked for and opened
  bool writing = false;  // open, and its last write worked
  long long rows_lost = 0, write_errors = 0;
  std::string error;  // the last reason writing failed
};

struct StationStatus {
  using Clock = std::chrono::steady_clock;
  Clock::time_point taken;  // when it was made

  // The run: every figure of the summary, and the summary line made from them.
  RunFigures figures;
  std::string summary;
  std::optional<LastCount> last_count;  // none before the first frame counted
  std::optional<LastPulse> last_pulse;  // none before the first pulse asked for

  // Automatic mode: on (frames are analysed, pulses go out), and the operator's wish for it.
  bool auto_mode = false, auto_wanted = false;

  bool lens_line_up = false;
  std::string lens_line_reason;  // why it is down, as the caption says; empty while up
  long long lens_reconnects = 0;

  // Frames arrive: the source neither stalled nor ended.
  bool frames_arriving = false;
  SourceState source;
  Clock::duration frame_age{};  // since the last frame handled (since the start before the first)

  RecordState record;

  // In force.
  analysis::Band band;
  int threshold = 0;
  std::chrono::milliseconds pulse_length{};
};

// The status as the owners have it at `now`.
StationStatus MakeStationStatus(const StationControl& station, const RunRecord& record,
                                const SourceState& source, StationStatus::Clock::time_point now);

// Whoever reads the status: told of each one as it is made.
class StatusReader {
 public:
  virtual ~StatusReader() = default;
  // Before the status is made: what the reader has for the station (commands from afar) goes
  // in first, so the status made next shows it.
  virtual void BeforeStatus() {}
  virtual void StatusMade(const StationStatus& status) = 0;
};
