#include "run_record.h"

#include <cerrno>
#include <cstring>

#include "metrics.h"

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

double RunRecord::Seconds() const {
  return std::chrono::duration<double>(last_frame_ - start_).count();
}

void RunRecord::FrameHandled(bool analysed, int dark_pixels, analysis::Pulse pulse) {
  ++handled_;
  last_frame_ = Clock::now();
  if (metrics_) metrics_->FrameHandled(analysed, dark_pixels, pulse);
  if (analysed) {
    const double seconds = Seconds();
    const bool in_band = pulse == analysis::Pulse::None;
    ++analysed_;
    in_band_ += in_band;
    tele_ += pulse == analysis::Pulse::Tele;
    wide_ += pulse == analysis::Pulse::Wide;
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
}

std::string RunRecord::Summary() const {
  auto share = [](long long part, long long whole) {
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  };
  const double seconds = Seconds();
  const double fps = seconds > 0 ? static_cast<double>(handled_) / seconds : 0.0;
  char failed[64] = "";
  if (failed_ > 0) std::snprintf(failed, sizeof failed, ", failed pulses %lld", failed_);
  char line[512];
  std::snprintf(line, sizeof line,
                "frames handled %lld, analysed %lld, in band %lld (%.1f%%; %.1f%% after the first "
                "%.0f s), tele pulses %lld, wide pulses %lld%s, %.1f frames/s",
                handled_, analysed_, in_band_, share(in_band_, analysed_),
                share(in_band_after_warm_up_, analysed_after_warm_up_), kWarmUpSeconds, tele_,
                wide_, failed, fps);
  return line;
}
