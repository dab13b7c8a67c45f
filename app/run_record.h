#pragma once
// Counts what the station does with each frame, writes the record file and says when to stop.
#include <chrono>
#include <functional>
#include <string>

#include "station/frame_report.h"

class StationMetrics;

class RunRecord : public FrameReport {
 public:
  using Clock = std::chrono::steady_clock;

  // frame_limit 0: no limit. on_limit runs once, when the limit is reached.
  RunRecord(long long frame_limit, std::function<void()> on_limit);
  ~RunRecord() override;

  // Opens the CSV file and writes its header; false (with errno set) when it cannot.
  bool OpenRecord(const std::string& path);
  // Writes out what is still buffered and closes the file: on a short run a full disk shows only
  // here. False when writing failed, now or before (the reason is in RecordError).
  bool CloseRecord();
  // A pulse counts only once its command and its zoom stop were both written; the file records
  // the pulse the frame asked for.
  void FrameHandled(const FrameOutcome& frame) override;

  // Told of every frame and pulse as well, while set (--metrics); it must outlive the record.
  void SetMetrics(StationMetrics* metrics) { metrics_ = metrics; }
  // Told of every frame after the record has counted it, while set (--web); null: nobody.
  void SetWatcher(FrameReport* watcher) { watcher_ = watcher; }

  long long FramesHandled() const { return handled_; }
  // Turns of the direction among the pulses that went out whole.
  long long Reversals() const { return reversals_; }
  // One line: frames handled and analysed, the share in band (n/a after the warm-up when no
  // frame was analysed after it), pulses (and failed pulses, when any failed), reversals of the
  // pulse direction, frames per second.
  std::string Summary() const;
  // False when writing the record failed (disk full, say); the reason is in RecordError.
  bool RecordOk() const { return record_error_.empty(); }
  const std::string& RecordError() const { return record_error_; }

  static constexpr double kWarmUpSeconds = 10.0;

 private:
  double Seconds() const;
  // Writes the buffered rows out; a write that fails part way leaves the file at the end of the
  // last whole row it held.
  void FlushRows();

  long long frame_limit_;
  std::function<void()> on_limit_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_frame_ = start_;
  long long handled_ = 0, analysed_ = 0, in_band_ = 0, tele_ = 0, wide_ = 0, failed_ = 0;
  long long analysed_after_warm_up_ = 0, in_band_after_warm_up_ = 0;
  // Tele after wide or wide after tele: how often the loop overshot and turned back.
  long long reversals_ = 0;
  analysis::Pulse last_direction_ = analysis::Pulse::None;
  int record_fd_ = -1;
  std::string record_rows_;    // whole rows not yet written
  long long record_size_ = 0;  // bytes of whole rows in the file
  std::string record_error_;
  StationMetrics* metrics_ = nullptr;
  FrameReport* watcher_ = nullptr;
};
