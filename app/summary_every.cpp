#include "app/summary_every.h"

#include <limits>
#include <utility>

#include "app/run_record.h"
#include "platform/log.h"

SummaryEvery::SummaryEvery(const RunRecord& record, std::chrono::milliseconds period,
                           std::function<void(const std::string&)> say)
    : record_(record), say_(std::move(say)) {
  if (!say_) say_ = [](const std::string& line) { LogOutput(line); };
  // The longest period --summary-every takes, a week, fits the timer's milliseconds.
  const bool on = period.count() > 0 && period.count() <= std::numeric_limits<int>::max();
  timer_.SetEnabled(on);
  if (!on) return;
  timer_.SetInterval(static_cast<int>(period.count()));
  timer_.OnTimer = [this](TObject*) { say_(record_.Summary()); };
}
