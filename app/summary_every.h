#pragma once
// The run's summary line while the station runs (--summary-every), so that a run of weeks can be
// followed in the journal; the one at the end is the run report's.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/station_status.h"

class SummaryEvery : public StatusReader {
 public:
  // Says the status's summary every `period`, the first a period after the first status; a zero
  // period says nothing. `say`: where it goes (standard output by default).
  explicit SummaryEvery(std::chrono::milliseconds period,
                        std::function<void(const std::string&)> say = nullptr);
  void StatusMade(const StationStatus& status) override;

 private:
  std::chrono::milliseconds period_;
  std::function<void(const std::string&)> say_;
  std::optional<StationStatus::Clock::time_point> next_;
};
