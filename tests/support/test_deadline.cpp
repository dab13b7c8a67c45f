#include "support/test_deadline.h"

#include <algorithm>
#include <cstdlib>

namespace test_deadline {
namespace {

using Clock = std::chrono::steady_clock;

// Taken as the process starts: the test's clock starts with ctest's.
const Clock::time_point kStarted = Clock::now();

Clock::time_point Deadline() {
  static const Clock::time_point deadline = [] {
    const char* text = std::getenv("AUTOZOOM_TEST_TIMEOUT");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    if (seconds <= 0) return Clock::time_point::max();
    // A tenth for reporting, at least 10 s, and never all of it.
    const long margin = std::min(std::max(seconds / 10, 10L), seconds / 2);
    return kStarted + std::chrono::seconds(seconds - margin);
  }();
  return deadline;
}

}  // namespace

std::chrono::milliseconds Left() {
  const Clock::time_point deadline = Deadline();
  if (deadline == Clock::time_point::max()) return std::chrono::hours(24);
  const Clock::time_point now = Clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

std::chrono::milliseconds Share(std::chrono::milliseconds wanted) {
  return std::min(wanted, Left());
}

}  // namespace test_deadline
