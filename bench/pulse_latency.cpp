// pulse_latency: from the frame handler's start to the first byte of the pulse's command at the
// other end of the serial line (a pseudo-terminal), through the station's own serial component.
#include "pulse_latency.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comthread.h"
#include "frame_analysis.h"

namespace {

using Clock = std::chrono::steady_clock;

// The lens controller's end: notes when the first byte of each command arrives.
class FarEnd {
 public:
  FarEnd() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
    reader_ = std::thread([this] { Read(); });
  }
  ~FarEnd() {
    stop_ = true;
    reader_.join();
    if (master_ >= 0) close(master_);
  }
  const std::string& Path() const { return path_; }
  // Waits for the next byte to arrive and returns when it did.
  Clock::time_point NextArrival() {
    while (arrivals_.load(std::memory_order_acquire) == taken_) std::this_thread::yield();
    ++taken_;
    return Clock::time_point(Clock::duration(last_arrival_.load(std::memory_order_acquire)));
  }

 private:
  void Read() {
    char buffer[64];
    pollfd pfd{master_, POLLIN, 0};
    while (!stop_) {
      if (poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      // Commands come 8 bytes at a time; a read that begins a command marks its arrival.
      const auto now = Clock::now().time_since_epoch().count();
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != ':') continue;
        last_arrival_.store(now, std::memory_order_release);
        arrivals_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
  }

  int master_ = -1;
  std::string path_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<long> arrivals_{0};
  long taken_ = 0;
  std::atomic<Clock::rep> last_arrival_{0};
};

void PulseLatency(benchmark::State& state) {
  FarEnd far_end;
  TComThread::SetDeviceOverride(far_end.Path());
  TComponent owner(nullptr);
  auto* port = new TComThread(&owner);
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
    micros.push_back(std::chrono::duration<double, std::micro>(arrived - start).count());
    port->ComSend(stop);
    far_end.NextArrival();
  }
  port->ComClose();
  TComThread::SetDeviceOverride("");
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
