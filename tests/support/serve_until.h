#pragma once
// Tests that wait for other threads: serve the main thread's hand-overs until a condition holds.
// The hang guard is the test's own deadline (support/test_deadline.h), or its share of it.
#include <chrono>
#include <functional>
#include <optional>

#include "platform/application.h"
#include "platform/thread.h"
#include "support/test_deadline.h"

// True once `done` holds; false when the hang guard runs out first: `guard` when given (what is
// left of the test's time when that is less), otherwise whatever is left of the test's time.
inline bool ServeUntil(const std::function<bool()>& done,
                       std::optional<std::chrono::milliseconds> guard = std::nullopt) {
  const auto deadline = std::chrono::steady_clock::now() +
                        (guard ? test_deadline::Share(*guard) : test_deadline::Left());
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    TThread::CheckSynchronize(5);
  }
  return true;
}

// The same for tests of a whole window: also serves the application's own events (painting,
// timers, the messages it shows).
inline bool ServeEventsUntil(const std::function<bool()>& done,
                             std::optional<std::chrono::milliseconds> guard = std::nullopt) {
  return ServeUntil(
      [&] {
        Application->ProcessMessages();
        return done();
      },
      guard);
}
