#include "app/run_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/metrics.h"

RunRecord::RunRecord(long long frame_limit, std::function<void()> on_limit)
    : frame_limit_(frame_limit), on_limit_(std::move(on_limit)) {}

namespace {
// Rows are written out in blocks of about this size, as a stdio buffer would.
constexpr std::size_t kRowBlock = 4096;
}  // namespace

RunRecord::~RunRecord() {
  CloseRecord();  // what is buffered goes out, as a closed stream's would
}

bool RunRecord::OpenRecord(const std::string& path) {
  record_fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (record_fd_ < 0) return false;
  record_rows_ = "frame,seconds,dark_pixels,pulse\n";
  return true;
}

void RunRecord::FlushRows() {
  std::size_t written = 0;
  while (written < record_rows_.size()) {
    const ssize_t n =
        write(record_fd_, record_rows_.data() + written, record_rows_.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A full disk or a file-size limit (SIGXFSZ is ignored: EFBIG) may have taken part of a
      // row; the record ends with the last whole one.
      record_error_ = std::strerror(n < 0 ? errno : ENOSPC);
      const std::size_t whole = record_rows_.rfind('\n', written == 0 ? 0 : written - 1);
      const long long kept =
          record_size_ + (whole == std::string::npos || written == 0 ? 0 : whole + 1);
      if (ftruncate(record_fd_, static_cast<off_t>(kept)) != 0) {
        // /dev/full and the like cannot be cut back; nothing was kept there anyway.
      }
      record_rows_.clear();
      return;
    }
  }
  record_size_ += static_cast<long long>(written);
  record_rows_.clear();
}

bool RunRecord::CloseRecord() {
  if (record_fd_ < 0) return RecordOk();
  if (record_error_.empty()) FlushRows();
  const bool closed = close(std::exchange(record_fd_, -1)) == 0;
  if (record_error_.empty() && !closed) record_error_ = std::strerror(errno);
  return RecordOk();
}

double RunRecord::Seconds() const {
  return std::chrono::duration<double>(last_frame_ - start_).count();
}

void RunRecord::FrameHandled(const FrameOutcome& frame) {
  ++handled_;
  last_frame_ = Clock::now();
  if (metrics_) metrics_->FrameHandled(frame);
  if (frame.analysed) {
    const double seconds = Seconds();
    ++analysed_;
    in_band_ += frame.in_band;
    if (frame.sent == PulseSent::Whole) {
      tele_ += frame.pulse == analysis::Pulse::Tele;
      wide_ += frame.pulse == analysis::Pulse::Wide;
      reversals_ += last_direction_ != analysis::Pulse::None && frame.pulse != last_direction_;
      last_direction_ = frame.pulse;
    }
    failed_ += frame.sent == PulseSent::Failed;
    if (seconds >= kWarmUpSeconds) {
      ++analysed_after_warm_up_;
      in_band_after_warm_up_ += frame.in_band;
    }
    if (record_fd_ >= 0 && record_error_.empty()) {
      const char* name = frame.pulse == analysis::Pulse::Tele   ? "tele"
                         : frame.pulse == analysis::Pulse::Wide ? "wide"
                                                                : "";
      char row[96];
      const int size = std::snprintf(row, sizeof row, "%lld,%.6f,%d,%s\n", handled_, seconds,
                                     frame.dark_pixels, name);
      record_rows_.append(row, static_cast<std::size_t>(std::clamp(size, 0, int{sizeof row} - 1)));
      if (record_rows_.size() >= kRowBlock) FlushRows();
    }
  }
  if (watcher_) watcher_->FrameHandled(frame);
  if (frame_limit_ > 0 && handled_ == frame_limit_ && on_limit_) on_limit_();
}

std::string RunRecord::Summary() const {
  auto share = [](long long part, long long whole) {
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  };
  const double seconds = Seconds();
  const double fps = seconds > 0 ? static_cast<double>(handled_) / seconds : 0.0;
  char failed[64] = "";
  if (failed_ > 0) std::snprintf(failed, sizeof failed, ", failed pulses %lld", failed_);
  // A run that ended within the warm-up has no share after it to tell.
  char after_warm_up[32] = "n/a";
  if (analysed_after_warm_up_ > 0)
    std::snprintf(after_warm_up, sizeof after_warm_up, "%.1f%%",
                  share(in_band_after_warm_up_, analysed_after_warm_up_));
  char line[512];
  std::snprintf(line, sizeof line,
                "frames handled %lld, analysed %lld, in band %lld (%.1f%%; %s after the first "
                "%.0f s), tele pulses %lld, wide pulses %lld%s, reversals %lld, %.1f frames/s",
                handled_, analysed_, in_band_, share(in_band_, analysed_), after_warm_up,
                kWarmUpSeconds, tele_, wide_, failed, reversals_, fps);
  return line;
}
