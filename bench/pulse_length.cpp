// autozoom-pulse-length: how long a lens pulse lasts at the far end of the line, from the first
// byte of its command to the first byte of its stop, while busy loops keep every processor
// occupied. The pulses go through the station's own serial component, as the frame handler sends
// them; `--main-thread` times the pause on the calling thread instead, for comparison.
//
//   autozoom-pulse-length [--pulses N] [--pulse-ms MS] [--busy THREADS] [--main-thread]
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lens/lens_commands.h"
#include "serial/comthread.h"
#include "support/pty_far_end.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int pulses = 10000;
  int pulse_ms = 10;
  int busy = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) * 2;
  bool main_thread = false;
};

bool ReadSettings(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--pulses" && has_value)
      settings->pulses = std::atoi(argv[++i]);
    else if (arg == "--pulse-ms" && has_value)
      settings->pulse_ms = std::atoi(argv[++i]);
    else if (arg == "--busy" && has_value)
      settings->busy = std::atoi(argv[++i]);
    else if (arg == "--main-thread")
      settings->main_thread = true;
    else
      return false;
  }
  return settings->pulses > 0 && settings->pulse_ms >= 0 && settings->busy >= 0;
}

// The far end notes when each command's first byte arrives. It runs at real-time priority where
// that is granted, so that its own lateness stays out of the figures as far as it can.
class ArrivalLog {
 public:
  ArrivalLog() : reader_([this] { Read(); }) {}
  ~ArrivalLog() {
    stop_ = true;
    reader_.join();
  }
  const std::string& Path() const { return line_.Path(); }
  // Waits until `count` commands have arrived; false after the guard.
  bool WaitFor(std::size_t count) const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (arrived_.load(std::memory_order_acquire) < count)
      if (Clock::now() > deadline)
        return false;
      else
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return true;
  }
  const std::vector<Clock::time_point>& Arrivals() const { return arrivals_; }
  bool RealTime() const { return real_time_; }

 private:
  void Read() {
    sched_param param{};
    param.sched_priority = 20;
    real_time_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    arrivals_.reserve(1 << 16);
    while (!stop_) {
      const PtyFarEnd::Received got = line_.ReadUntil(
          [](const std::string& bytes) { return !bytes.empty(); }, std::chrono::milliseconds(50));
      const Clock::time_point now = Clock::now();
      for (const char byte : got.bytes) {
        if (byte != ':') continue;
        arrivals_.push_back(now);
        arrived_.store(arrivals_.size(), std::memory_order_release);
      }
    }
  }

  PtyFarEnd line_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> arrived_{0};
  std::vector<Clock::time_point> arrivals_;  // read once the reader has noted them
  bool real_time_ = false;
  std::thread reader_;  // last: starts once everything above is there
};

// Spins until told to stop, with a bound of its own in case nobody does.
void Spin(const std::atomic<bool>& stop, Clock::time_point bound) {
  volatile unsigned long long sink = 0;
  while (!stop.load(std::memory_order_relaxed) && Clock::now() < bound)
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned long long>(i);
}

std::string CpuName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

double Percentile(const std::vector<double>& sorted, double share) {
  const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ReadSettings(argc, argv, &settings)) {
    std::fprintf(stderr,
                 "usage: autozoom-pulse-length [--pulses N] [--pulse-ms MS] [--busy THREADS] "
                 "[--main-thread]\n");
    return 2;
  }
  ArrivalLog far_end;
  TComThread port(nullptr);
  port.SetDevice(far_end.Path());
  port.SetBaud(4800);
  port.SetParity(even);
  port.ComInit();
  if (!port.Connected()) {
    std::fprintf(stderr, "serial port: %s\n", port.Status().c_str());
    return 1;
  }
  std::atomic<bool> stop_busy{false};
  // A generous bound: twice the pulses' own time plus a minute.
  const Clock::time_point bound =
      Clock::now() + std::chrono::milliseconds(2LL * settings.pulses * (settings.pulse_ms + 5)) +
      std::chrono::minutes(1);
  std::vector<std::thread> busy;
  for (int i = 0; i < settings.busy; ++i) busy.emplace_back(Spin, std::cref(stop_busy), bound);

  const std::string tele(lens::kZoomTele), stop(lens::kZoomStop);
  bool ok = true;
  for (int i = 0; i < settings.pulses && ok; ++i) {
    if (settings.main_thread) {
      port.ComSend(tele);
      std::this_thread::sleep_for(std::chrono::milliseconds(settings.pulse_ms));
      port.ComSend(stop);
    } else {
      ok = port.ComSendPulse(tele, stop, settings.pulse_ms);
    }
    // One pulse at a time at the far end: a late reader must not merge two pulses' bytes.
    ok = ok && far_end.WaitFor(2 * static_cast<std::size_t>(i + 1));
  }
  stop_busy = true;
  for (auto& thread : busy) thread.join();
  port.ComClose();
  if (!ok) {
    std::fprintf(stderr, "a pulse did not reach the far end of the line\n");
    return 1;
  }

  const auto& arrivals = far_end.Arrivals();
  std::vector<double> lengths;
  for (std::size_t i = 0; i + 1 < arrivals.size(); i += 2)
    lengths.push_back(
        std::chrono::duration<double, std::milli>(arrivals[i + 1] - arrivals[i]).count());
  std::sort(lengths.begin(), lengths.end());
  std::printf("cpu: %s, %u processors\n", CpuName().c_str(), std::thread::hardware_concurrency());
  std::printf("pulses %zu of %d ms, timed on the %s, %d busy threads, far end %s\n", lengths.size(),
              settings.pulse_ms, settings.main_thread ? "calling thread" : "pulse thread",
              settings.busy, far_end.RealTime() ? "real-time" : "ordinary priority");
  std::printf("command to stop at the far end (ms): p50 %.3f, p99 %.3f, p99.9 %.3f, max %.3f\n",
              Percentile(lengths, 0.50), Percentile(lengths, 0.99), Percentile(lengths, 0.999),
              lengths.back());
  return 0;
}
