#pragma once
// A machine made busy by the test itself: threads that spin until the object goes.
#include <atomic>
#include <thread>
#include <vector>

class BusyThreads {
 public:
  explicit BusyThreads(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        unsigned long long spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) ++spins;
        spun_.fetch_add(spins);
      });
  }
  ~BusyThreads() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<unsigned long long> spun_{0};
  std::vector<std::thread> threads_;
};
