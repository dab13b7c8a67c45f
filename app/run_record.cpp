/*
 * Frames enter through FrameHandled, which adds them to the run's figures, hands them to WriteRow
 * while a record is open, then to the watcher, and last tests the frame limit. WriteRow and
 * WriteFailed share the state of the file: writing_ tells whether the last write worked, and
 * gap_row_ and gap_rows_ hold the current gap until a write succeeds. CloseRecord turns what is
 * left of that state into the verdict RecordOk gives, so it has to run before that verdict is
 * final. A failed write costs rows, not counts.
 */
#include "app/run_record.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "app/metrics.h"
#include "app/options.h"
#include "platform/log.h"

RunRecord::RunRecord(long long frame_limit, std::function<void()> on_limit)
    : frame_limit_(frame_limit), on_limit_(std::move(on_limit)) {}

using WallClock = RecordFile::WallClock;

// Changes nothing when the record was closed before: CloseRecord finds no file then.
RunRecord::~RunRecord() {
  CloseRecord();
}

bool RunRecord::OpenRecord(const std::string& path, const std::string& run_settings) {
  auto file = std::make_unique<RecordFile>(path, run_settings);
  const RecordFile::Result opened = file->Open(WallClock::now());
  // Taken before the outcome is looked at, so that the caller can name a refused file too.
  record_name_ = file->Name();
  if (opened.outcome == RecordFile::Outcome::Refused ||
      opened.outcome == RecordFile::Outcome::Unfit) {
    record_error_ = opened.reason;
    record_unfit_ = opened.outcome == RecordFile::Outcome::Unfit;
    return false;
  }
  record_file_ = std::move(file);
  // Set before WriteFailed, which stores and logs a reason only on the change from writing to
  // failing, and which reads the name from record_file_. A header that fails thus gives one
  // warning, and the run goes on.
  writing_ = true;
  if (metrics_) metrics_->SetRecordWriting(true);
  if (opened.outcome == RecordFile::Outcome::Failed) WriteFailed(opened.reason);
  return true;
}

void RunRecord::WriteFailed(const std::string& reason) {
  // Counts failed attempts, not rows: a header that fails at opening adds one here and none to
  // rows_lost_.
  ++write_errors_;
  if (metrics_) metrics_->RecordWriteFailed();
  if (!writing_) return;  // told when it began
  writing_ = false;
  record_error_ = reason;
  if (metrics_) metrics_->SetRecordWriting(false);
  LogFormat(LogPriority::Warning, "%s: writing %s failed: %s\n", kProgramName,
            record_file_->Name().c_str(), reason.c_str());
}

void RunRecord::WriteRow(long long frame, double seconds, const FrameOutcome& outcome) {
  const WallClock::time_point now = WallClock::now();
  const std::string utc = RecordFile::UtcText(now);
  const char* const time = utc.c_str();
  // A frame that was not counted (automatic mode off) has no count, and asked for no pulse.
  char count[16] = "";
  if (outcome.analysed) std::snprintf(count, sizeof count, "%d", outcome.dark_pixels);
  char row[160];
  const int size = std::snprintf(row, sizeof row, "%lld,%.6f,%s,%s,%s,%s\n", frame, seconds, count,
                                 PulseWord(outcome.pulse), time, PulseSentWord(outcome.sent));
  // snprintf returns the length the whole text needs, or a negative number on an error; the clamp
  // keeps the view inside the buffer, 0 to 159 characters.
  const std::string_view text(row,
                              static_cast<std::size_t>(std::clamp(size, 0, int{sizeof row} - 1)));
  // After a gap its marker and this row go out in one Append. When frames 100 to 102 are lost and
  // 103 succeeds, the marker carries the number and time of 100 and stands right before the row of
  // 103. If the joined write fails, the marker stays as it is and only this row is added to the
  // lost ones.
  const std::string joined = gap_row_.empty() ? std::string() : gap_row_ + std::string(text);
  const RecordFile::Result result = record_file_->Append(joined.empty() ? text : joined, now);
  if (result.outcome != RecordFile::Outcome::Written) {
    // The first row lost marks where the gap began.
    if (gap_row_.empty()) {
      char gap[96];
      const int gap_size =
          std::snprintf(gap, sizeof gap, "%lld,%.6f,,,%s,gap\n", frame, seconds, time);
      gap_row_.assign(gap, static_cast<std::size_t>(std::clamp(gap_size, 0, int{sizeof gap} - 1)));
    }
    ++rows_lost_;
    ++gap_rows_;
    WriteFailed(result.reason);
    return;
  }
  gap_row_.clear();
  if (writing_) return;
  writing_ = true;
  if (metrics_) metrics_->SetRecordWriting(true);
  // Tells the rows of this gap and starts the next one from 0; rows_lost_ keeps the total of the
  // run.
  LogFormat(LogPriority::Info, "%s: writing %s again; %lld rows could not be written\n",
            kProgramName, record_file_->Name().c_str(), std::exchange(gap_rows_, 0));
}

// Can be called again: without a file it just repeats the verdict. Lost rows make the record
// incomplete even if writing resumed later; a failed header alone does not, once a row has gone
// through.
bool RunRecord::CloseRecord() {
  if (!record_file_) return RecordOk();
  // Still failing at the end: the header, or the last rows, are missing.
  if (!writing_ || rows_lost_ > 0) incomplete_ = true;
  const std::string closing = record_file_->Close();
  if (!closing.empty()) {
    incomplete_ = true;
    record_error_ = closing;
  }
  record_file_.reset();
  writing_ = false;
  return RecordOk();
}

double RunRecord::Seconds() const {
  return std::chrono::duration<double>(last_frame_ - start_).count();
}

void RunRecord::FrameHandled(const FrameOutcome& frame) {
  ++handled_;
  // Seconds reads last_frame_, so this comes before it.
  last_frame_ = Clock::now();
  if (metrics_) metrics_->FrameHandled(frame);
  const double seconds = Seconds();
  if (frame.analysed) {
    ++analysed_;
    in_band_ += frame.in_band;
    if (frame.sent == PulseSent::Whole) {
      tele_ += frame.pulse == analysis::Pulse::Tele;
      wide_ += frame.pulse == analysis::Pulse::Wide;
      // Compared before last_direction_ is replaced. Whole pulses tele, wide, wide, tele make 2
      // reversals; a failed pulse among them leaves the direction as it was.
      reversals_ += last_direction_ != analysis::Pulse::None && frame.pulse != last_direction_;
      last_direction_ = frame.pulse;
    }
    failed_ += frame.sent == PulseSent::Failed;
    if (seconds >= kWarmUpSeconds) {
      ++analysed_after_warm_up_;
      in_band_after_warm_up_ += frame.in_band;
    }
    last_count_ = LastCount{handled_, frame.dark_pixels, frame.in_band};
  }
  if (frame.pulse != analysis::Pulse::None)
    last_pulse_ = LastPulse{handled_, frame.pulse, frame.sent};
  if (record_file_) WriteRow(handled_, seconds, frame);
  if (watcher_) watcher_->FrameHandled(frame);
  // handled_ grows by one a call, so equality holds once. It comes last so that the callback finds
  // the frame counted and its row already tried.
  if (frame_limit_ > 0 && handled_ == frame_limit_ && on_limit_) on_limit_();
}

RunFigures RunRecord::Figures() const {
  return {.handled = handled_,
          .analysed = analysed_,
          .in_band = in_band_,
          .analysed_after_warm_up = analysed_after_warm_up_,
          .in_band_after_warm_up = in_band_after_warm_up_,
          .tele = tele_,
          .wide = wide_,
          .failed = failed_,
          .reversals = reversals_,
          .seconds = Seconds()};
}

std::string SummaryLine(const RunFigures& f) {
  auto share = [](long long part, long long whole) {
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  };
  // The time is 0 until the first frame, hence the test. 300 frames in 10 s give 30.0.
  const double fps = f.seconds > 0 ? static_cast<double>(f.handled) / f.seconds : 0.0;
  char failed[64] = "";
  if (f.failed > 0) std::snprintf(failed, sizeof failed, ", failed pulses %lld", f.failed);
  // A run that ended within the warm-up has no share after it to tell.
  char after_warm_up[32] = "n/a";
  if (f.analysed_after_warm_up > 0)
    std::snprintf(after_warm_up, sizeof after_warm_up, "%.1f%%",
                  share(f.in_band_after_warm_up, f.analysed_after_warm_up));
  char line[512];
  std::snprintf(line, sizeof line,
                "frames handled %lld, analysed %lld, in band %lld (%.1f%%; %s after the first "
                "%.0f s), tele pulses %lld, wide pulses %lld%s, reversals %lld, %.1f frames/s",
                f.handled, f.analysed, f.in_band, share(f.in_band, f.analysed), after_warm_up,
                RunRecord::kWarmUpSeconds, f.tele, f.wide, failed, f.reversals, fps);
  return line;
}
