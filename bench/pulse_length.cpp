// autozoom-pulse-length: how long a lens pulse lasts, from its command to its stop, while busy
// loops keep every processor occupied, measured side by side per pulse in two places: as the
// station wrote it (the moments its command and its stop had been written whole) and at the far
// end of a pseudo-terminal (the first byte of each arriving). The pulses go through the station's
// own serial component, as the frame handler sends them; `--main-thread` times the pause on the
// calling thread instead, for comparison.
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

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void PrintRow(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("  %-40s %8.3f %8.3f %8.3f %8.3f\n", what, Percentile(values, 0.50),
              Percentile(values, 0.99), Percentile(values, 0.999), values.back());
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
  std::vector<TPulseWritten> written;
  written.reserve(static_cast<std::size_t>(settings.pulses));
  bool ok = true;
  for (int i = 0; i < settings.pulses && ok; ++i) {
    if (settings.main_thread) {
      // A send returns once its bytes have left the output queue.
      TPulseWritten times;
      port.ComSend(tele);
      times.Command = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(settings.pulse_ms));
      port.ComSend(stop);
      times.Stop = Clock::now();
      written.push_back(times);
    } else {
      ok = port.ComSendPulse(tele, stop, std::chrono::milliseconds(settings.pulse_ms));
      if (ok) written.push_back(*port.LastPulseWritten());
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
  std::vector<double> as_written, far, stop_delivery;
  const double late_ms = settings.pulse_ms + 5.0;
  int far_late = 0, written_late = 0, both_late = 0;
  for (std::size_t i = 0; i < written.size() && 2 * i + 1 < arrivals.size(); ++i) {
    as_written.push_back(Ms(written[i].Stop - written[i].Command));
    far.push_back(Ms(arrivals[2 * i + 1] - arrivals[2 * i]));
    stop_delivery.push_back(Ms(arrivals[2 * i + 1] - written[i].Stop));
    far_late += far.back() > late_ms;
    written_late += as_written.back() > late_ms;
    both_late += far.back() > late_ms && as_written.back() > late_ms;
  }
  std::printf("cpu: %s, %u processors\n", CpuName().c_str(), std::thread::hardware_concurrency());
  std::printf("pulses %zu of %d ms, timed on the %s, %d busy threads, far end %s\n", far.size(),
              settings.pulse_ms, settings.main_thread ? "calling thread" : "pulse thread",
              settings.busy, far_end.RealTime() ? "real-time" : "ordinary priority");
  std::printf("  %-40s %8s %8s %8s %8s\n", "command to stop (ms)", "p50", "p99", "p99.9", "max");
  PrintRow("as written by the station", as_written);
  PrintRow("at the far end of the pseudo-terminal", far);
  PrintRow("stop written to stop arrived", stop_delivery);
  std::printf("longer than %.0f ms: %d as written, %d at the far end (%d of them as written too)\n",
              late_ms, written_late, far_late, both_late);
  return 0;
}
