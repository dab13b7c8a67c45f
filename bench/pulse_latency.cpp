// pulse_latency: from the frame handler's start to the first byte of the pulse's command at the
// other end of the serial line (a pseudo-terminal), through the station's own serial component.
#include "pulse_latency.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial/comthread.h"
#include "station/frame_analysis.h"
#include "support/pty_far_end.h"

namespace {

using Clock = std::chrono::steady_clock;

// The lens controller's end of a pseudo-terminal: a reader of its own notes when the first byte
// of each command arrives, while the sender is still waiting for its write to drain.
class ArrivalClock {
 public:
  // How long a command may take to arrive before the case gives up on the line.
  static constexpr std::chrono::seconds kHangGuard{5};

  ArrivalClock() : reader_([this] { Read(); }) {}
  ~ArrivalClock() {
    stop_ = true;
    reader_.join();
  }
  ArrivalClock(const ArrivalClock&) = delete;
  ArrivalClock& operator=(const ArrivalClock&) = delete;

  const std::string& Path() const { return line_.Path(); }
  // When the next command began to arrive; nothing when none came within the hang guard.
  std::optional<Clock::time_point> NextArrival() {
    const auto deadline = Clock::now() + kHangGuard;
    // Spinning, not sleeping: a sleep's wake-up would be part of what is measured.
    while (arrivals_.load(std::memory_order_acquire) == taken_) {
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::yield();
    }
    ++taken_;
    return Clock::time_point(Clock::duration(last_arrival_.load(std::memory_order_acquire)));
  }

 private:
  void Read() {
    const auto anything = [](const std::string& bytes) { return !bytes.empty(); };
    while (!stop_) {
      // A short wait, so that the destructor's stop is seen soon.
      const PtyFarEnd::Received got = line_.ReadUntil(anything, std::chrono::milliseconds(50));
      if (got.bytes.empty()) continue;
      // Commands come 8 bytes at a time; a read that begins a command marks its arrival.
      const auto now = Clock::now().time_since_epoch().count();
      for (const char byte : got.bytes) {
        if (byte != ':') continue;
        last_arrival_.store(now, std::memory_order_release);
        arrivals_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
  }

  PtyFarEnd line_;
  std::atomic<bool> stop_{false};
  std::atomic<long> arrivals_{0};
  long taken_ = 0;
  std::atomic<Clock::rep> last_arrival_{0};
  std::thread reader_;  // last: it starts reading once everything above is there
};

void PulseLatency(benchmark::State& state) {
  ArrivalClock far_end;
  TComponent owner(nullptr);
  auto* port = new TComThread(&owner);
  port->SetDevice(far_end.Path());
  port->SetBaud(4800);
  port->SetParity(even);
  port->ComInit();
  if (!port->Connected()) {
    state.SkipWithError(("serial port: " + port->Status()).c_str());
    return;
  }
  std::vector<std::uint8_t> frame(320 * 240 * 3, 200);  // bright: every frame asks for tele
  const std::string tele(analysis::kZoomTele), stop(analysis::kZoomStop);
  std::vector<double> micros;
  for (auto _ : state) {
    std::fill(frame.begin(), frame.end(), 200);
    const auto start = Clock::now();
    const int dark = analysis::ThresholdAndCount(frame.data(), static_cast<int>(frame.size()));
    if (analysis::Decide(dark) == analysis::Pulse::Tele) port->ComSend(tele);
    const auto arrived = far_end.NextArrival();
    port->ComSend(stop);
    if (!arrived || !far_end.NextArrival()) {
      state.SkipWithError("a command did not reach the far end of the line");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(*arrived - start).count());
  }
  port->ComClose();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}

}  // namespace

void RegisterPulseLatency() {
  benchmark::RegisterBenchmark("pulse_latency", PulseLatency)
      ->Iterations(2000)
      ->Unit(benchmark::kMicrosecond);
}
