#pragma once
// Tests that wait for other threads: serve the main thread's hand-overs until a condition holds.
#include <chrono>
#include <functional>

#include "platform/application.h"
#include "platform/thread.h"

// True once `done` holds; false when the hang guard runs out first.
inline bool ServeUntil(const std::function<bool()>& done,
                       std::chrono::seconds guard = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    TThread::CheckSynchronize(5);
  }
  return true;
}

// The same for tests of a whole window: also serves the application's own events (painting,
// timers, the messages it shows).
inline bool ServeEventsUntil(const std::function<bool()>& done,
                             std::chrono::seconds guard = std::chrono::seconds(10)) {
  return ServeUntil(
      [&] {
        Application->ProcessMessages();
        return done();
      },
      guard);
}
