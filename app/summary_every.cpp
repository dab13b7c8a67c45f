#include "app/summary_every.h"

#include <utility>

#include "platform/log.h"

SummaryEvery::SummaryEvery(std::chrono::milliseconds period,
                           std::function<void(const std::string&)> say)
    : period_(period), say_(std::move(say)) {
  if (!say_) say_ = [](const std::string& line) { LogOutput(line); };
}

void SummaryEvery::StatusMade(const StationStatus& status) {
  if (period_.count() <= 0) return;
  if (!next_) next_ = status.taken + period_;
  if (status.taken < *next_) return;
  say_(status.summary);
  // Due on the period's own beat, so the lines do not drift by a tick each; a main loop held up
  // for longer than a period says one line, not the ones it missed.
  *next_ += period_;
  if (*next_ <= status.taken) *next_ = status.taken + period_;
}
