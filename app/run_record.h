#pragma once
// Counts what the station does with each frame, writes the record file and says when to stop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/record_file.h"
#include "station/frame_report.h"

class StationMetrics;

// The run's figures, as the summary line tells them.
struct RunFigures {
  long long handled = 0, analysed = 0, in_band = 0;
  // Counted after the warm-up (RunRecord::kWarmUpSeconds from the start) only.
  long long analysed_after_warm_up = 0, in_band_after_warm_up = 0;
  long long tele = 0, wide = 0, failed = 0;  // pulses: written whole by direction; failed
  long long reversals = 0;
  double seconds = 0;  // from the start to the last frame handled
};

// One line: frames handled and analysed, the share in band (n/a after the warm-up when no frame
// was analysed after it), pulses (and failed pulses, when any failed), reversals of the pulse
// direction, frames per second.
std::string SummaryLine(const RunFigures& figures);

// The last frame counted, and the last frame that asked for a pulse.
struct LastCount {
  long long frame = 0;  // its number, as in the record file
  int dark_pixels = 0;
  bool in_band = false;
};
struct LastPulse {
  long long frame = 0;
  analysis::Pulse direction = analysis::Pulse::None;
  PulseSent fate = PulseSent::None;
};

class RunRecord : public FrameReport {
 public:
  using Clock = std::chrono::steady_clock;

  // frame_limit 0: no limit. on_limit runs once, when the limit is reached.
  RunRecord(long long frame_limit, std::function<void()> on_limit);
  ~RunRecord() override;

  // Opens the CSV file (`path` may hold strftime fields), appending to a record already there;
  // false when it cannot be opened, holds something else or can be no record (the reason is in
  // RecordError). A header that cannot be written is a failed write: the run goes on.
  // `run_settings`: the run's fields in the runs file beside the record (RecordFile).
  bool OpenRecord(const std::string& path, const std::string& run_settings = {});
  // Closes the file. False when the record is incomplete: rows were lost, or writing still
  // failed at the end (the last reason is in RecordError).
  bool CloseRecord();
  // The file named for the run's start (or the one written last).
  const std::string& RecordName() const { return record_name_; }
  // The refused file is no place for a record at all (a FIFO, a terminal, another station's).
  bool RecordUnfit() const { return record_unfit_; }
  RecordFile::Turn RecordNewFileEvery() const {
    return record_file_ ? record_file_->NewFileEvery() : RecordFile::Turn::Never;
  }
  // Every frame has a row (without a count when it was not analysed). A pulse counts only once
  // its command and its zoom stop were both written; the file records the pulse the frame asked
  // for and what became of it. Each row goes to the file as it is
  // made, so no way out (a fatal signal, a kill) loses one that was made. A failed write is told
  // once (a warning), the rows are lost until writing works again, and then a row marks the gap.
  void FrameHandled(const FrameOutcome& frame) override;

  // Told of every frame and pulse as well, while set (--metrics); it must outlive the record.
  void SetMetrics(StationMetrics* metrics) { metrics_ = metrics; }
  // Told of every frame after the record has counted it, while set (--web); null: nobody.
  void SetWatcher(FrameReport* watcher) { watcher_ = watcher; }

  long long FramesHandled() const { return handled_; }
  // Turns of the direction among the pulses that went out whole.
  long long Reversals() const { return reversals_; }
  RunFigures Figures() const;
  std::string Summary() const { return SummaryLine(Figures()); }
  // When the last frame was handled; the record's start before the first.
  Clock::time_point LastFrameAt() const { return last_frame_; }
  const std::optional<LastCount>& LastCounted() const { return last_count_; }
  const std::optional<LastPulse>& LastPulseAsked() const { return last_pulse_; }
  // A record file is open (--record), and its last write worked.
  bool RecordOpen() const { return record_file_ != nullptr; }
  bool RecordWriting() const { return writing_; }
  // False when the record is incomplete (disk full, say); the reason is in RecordError.
  bool RecordOk() const { return !incomplete_; }
  const std::string& RecordError() const { return record_error_; }
  long long RowsLost() const { return rows_lost_; }
  long long RecordWriteErrors() const { return write_errors_; }

  static constexpr double kWarmUpSeconds = 10.0;

 private:
  double Seconds() const;
  // Writes the row (after the row that marks a gap, when rows were lost before it).
  void WriteRow(long long frame, double seconds, const FrameOutcome& outcome);
  void WriteFailed(const std::string& reason);

  long long frame_limit_;
  std::function<void()> on_limit_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_frame_ = start_;
  long long handled_ = 0, analysed_ = 0, in_band_ = 0, tele_ = 0, wide_ = 0, failed_ = 0;
  long long analysed_after_warm_up_ = 0, in_band_after_warm_up_ = 0;
  // Tele after wide or wide after tele: how often the loop overshot and turned back.
  long long reversals_ = 0;
  analysis::Pulse last_direction_ = analysis::Pulse::None;
  std::optional<LastCount> last_count_;
  std::optional<LastPulse> last_pulse_;
  std::unique_ptr<RecordFile> record_file_;
  bool writing_ = false;  // the record is open and its last write worked
  bool incomplete_ = false;
  long long rows_lost_ = 0, gap_rows_ = 0, write_errors_ = 0;
  std::string gap_row_;  // while writing fails: the row that will mark the gap
  std::string record_error_;
  std::string record_name_;
  bool record_unfit_ = false;
  StationMetrics* metrics_ = nullptr;
  FrameReport* watcher_ = nullptr;
};
