#pragma once
// Ends the run with a message when a step on the main thread does not return: nothing outside
// can free the main thread from a deadlock, and a hung test says nothing. The limit is what is
// left of the test's own deadline (support/test_deadline.h), or a share of it.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "support/test_deadline.h"

class HangGuard {
 public:
  explicit HangGuard(const char* what,
                     std::optional<std::chrono::milliseconds> wanted = std::nullopt)
      : thread_(
            [this, what, limit = wanted ? test_deadline::Share(*wanted) : test_deadline::Left()] {
              std::unique_lock<std::mutex> guard(lock_);
              if (!changed_.wait_for(guard, limit, [this] { return done_; })) {
                std::fprintf(stderr, "hang guard: %s did not return within %lld ms\n", what,
                             static_cast<long long>(limit.count()));
                std::abort();
              }
            }) {}
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};
