#include "app/run_record.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/metrics.h"

RunRecord::RunRecord(long long frame_limit, std::function<void()> on_limit, analysis::Band band)
    : frame_limit_(frame_limit), band_(band), on_limit_(std::move(on_limit)) {}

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

void RunRecord::FrameHandled(bool analysed, int dark_pixels, analysis::Pulse pulse) {
  ++handled_;
  last_frame_ = Clock::now();
  if (metrics_) metrics_->FrameHandled(analysed, dark_pixels, pulse);
  if (analysed) {
    const double seconds = Seconds();
    // The count, not the pulse: a frame that settles starts none whatever its count.
    const bool in_band = analysis::Decide(dark_pixels, band_) == analysis::Pulse::None;
    ++analysed_;
    in_band_ += in_band;
    tele_ += pulse == analysis::Pulse::Tele;
    wide_ += pulse == analysis::Pulse::Wide;
    if (pulse != analysis::Pulse::None) {
      last_reversed_ = last_direction_ != analysis::Pulse::None && pulse != last_direction_;
      reversals_ += last_reversed_;
      direction_before_ = std::exchange(last_direction_, pulse);
    }
    if (seconds >= kWarmUpSeconds) {
      ++analysed_after_warm_up_;
      in_band_after_warm_up_ += in_band;
    }
    if (record_ && record_error_.empty()) {
      const char* name = pulse == analysis::Pulse::Tele   ? "tele"
                         : pulse == analysis::Pulse::Wide ? "wide"
                                                          : "";
      if (std::fprintf(record_, "%lld,%.6f,%d,%s\n", handled_, seconds, dark_pixels, name) < 0)
        record_error_ = std::strerror(errno);
    }
  }
  if (frame_limit_ > 0 && handled_ == frame_limit_ && on_limit_) on_limit_();
}

void RunRecord::PulseNotWritten(analysis::Pulse pulse, bool failed) {
  if (metrics_) metrics_->PulseNotWritten(pulse, failed);
  tele_ -= pulse == analysis::Pulse::Tele;
  wide_ -= pulse == analysis::Pulse::Wide;
  failed_ += failed && pulse != analysis::Pulse::None;
  if (pulse != analysis::Pulse::None) {
    reversals_ -= last_reversed_;
    last_reversed_ = false;
    last_direction_ = direction_before_;
  }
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
