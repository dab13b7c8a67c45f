#include "app/run_record.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/metrics.h"

RunRecord::RunRecord(long long frame_limit, std::function<void()> on_limit)
    : frame_limit_(frame_limit), on_limit_(std::move(on_limit)) {}

RunRecord::~RunRecord() {
  if (record_) std::fclose(record_);
}

bool RunRecord::OpenRecord(const std::string& path) {
  record_ = std::fopen(path.c_str(), "w");
  if (!record_) return false;
  std::fputs("frame,seconds,dark_pixels,pulse\n", record_);
  return true;
}

bool RunRecord::CloseRecord() {
  if (!record_) return RecordOk();
  std::FILE* file = std::exchange(record_, nullptr);
  const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
  const int flush_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (record_error_.empty() && !flushed) record_error_ = std::strerror(flush_errno);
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
    if (record_ && record_error_.empty()) {
      const char* name = frame.pulse == analysis::Pulse::Tele   ? "tele"
                         : frame.pulse == analysis::Pulse::Wide ? "wide"
                                                                : "";
      if (std::fprintf(record_, "%lld,%.6f,%d,%s\n", handled_, seconds, frame.dark_pixels, name) <
          0)
        record_error_ = std::strerror(errno);
    }
  }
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
