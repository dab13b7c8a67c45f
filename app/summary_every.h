#pragma once
// The run's summary line while the station runs (--summary-every), so that a run of weeks can be
// followed in the journal; the one at the end is the run report's.
#include <chrono>
#include <functional>
#include <string>

#include "platform/timer.h"

class RunRecord;

class SummaryEvery {
 public:
  // Says record.Summary() every `period` from the main loop; a zero period says nothing.
  // `say`: where it goes (standard output by default). `record` outlives it.
  SummaryEvery(const RunRecord& record, std::chrono::milliseconds period,
               std::function<void(const std::string&)> say = nullptr);
  // Stops; call when the message loop has ended.
  void Stop() { timer_.SetEnabled(false); }

 private:
  const RunRecord& record_;
  std::function<void(const std::string&)> say_;
  TTimer timer_{nullptr};
};
