// autozoom-bench: the per-frame costs of the station, next to the limits they are measured
// against. Every variant is checked against the plain reference loop before it is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "app/metrics.h"
#include "platform/application.h"
#include "platform/controls.h"
#include "platform/dib.h"
#include "platform/thread.h"
#include "pulse_latency.h"
#include "station/frame_analysis.h"
#include "station/threshold_kernels.h"
#include "support/http_get.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#ifdef AUTOZOOM_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Size {
  int width, height;
};
constexpr Size kSizes[] = {{320, 240}, {1920, 1080}};

// A frame like a camera's: mostly bright, a dark blob, noise around the threshold.
std::vector<std::uint8_t> MakeFrame(Size size) {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(size.width) * size.height * 3);
  std::mt19937 random(3);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      std::uint8_t* p = &frame[(static_cast<std::size_t>(y) * size.width + x) * 3];
      const int dx = x - size.width / 2, dy = y - size.height / 2;
      const bool dark = dx * dx + dy * dy < size.height * size.height / 9;
      p[0] = static_cast<std::uint8_t>(random());
      p[1] = static_cast<std::uint8_t>(random());
      p[2] = static_cast<std::uint8_t>(dark ? 20 + random() % 41 : 61 + random() % 195);
    }
  return frame;
}

// A frame at a chosen byte of a 64-byte line. Where a plain vector's bytes start depends on the
// allocator's history, and both in-place passes slow down off a line, so the two of a pair being
// compared must start at the same byte. Byte 0 of a line is where the in-place pass is at its
// fastest; byte 40 is where the station's frame buffer puts its pixels (behind the 40-byte
// bitmap header at the start of a malloc'd block).
class PlacedFrame {
 public:
  PlacedFrame(Size size, int line_byte)
      : storage_(static_cast<std::size_t>(size.width) * size.height * 3 + 128) {
    const auto start = reinterpret_cast<std::uintptr_t>(storage_.data());
    data_ = storage_.data() + (64 - start % 64) % 64 + line_byte;
    Refill(size);
  }
  PlacedFrame(const PlacedFrame&) = delete;
  PlacedFrame& operator=(const PlacedFrame&) = delete;

  void Refill(Size size) {
    const auto frame = MakeFrame(size);
    size_ = frame.size();
    std::copy(frame.begin(), frame.end(), data_);
  }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::vector<std::uint8_t> bytes() const { return {data_, data_ + size_}; }

 private:
  std::vector<std::uint8_t> storage_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

constexpr int kFrameBufferLineByte = 40;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "autozoom-bench: %s differs from the reference\n", what);
    std::exit(1);
  }
}

// The kernel timed by threshold/WxH: the dispatcher's, or the one named by --kernel=NAME (to
// time, say, the AVX-512 BW kernel on a CPU whose dispatcher takes the VBMI one).
analysis::KernelInfo g_kernel{};

bool TakeKernelOption(int& argc, char** argv) {
  g_kernel = analysis::AvailableThresholdKernels().front();
  const std::string_view prefix = "--kernel=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, prefix.size()) != prefix) continue;
    const std::string_view name = arg.substr(prefix.size());
    bool found = false;
    for (const auto& kernel : analysis::ThresholdKernels())
      if (name == kernel.name) {
        if (!kernel.supported) {
          std::fprintf(stderr, "autozoom-bench: this CPU cannot run kernel '%s'\n", kernel.name);
          return false;
        }
        g_kernel = kernel, found = true;
      }
    if (!found) {
      std::fprintf(stderr, "autozoom-bench: no kernel '%.*s'; this build has:", int(name.size()),
                   name.data());
      for (const auto& kernel : analysis::ThresholdKernels())
        std::fprintf(stderr, " %s", kernel.name);
      std::fprintf(stderr, "\n");
      return false;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc, --i;
  }
  return true;
}

// The threshold is read at run time, as the operator's option is: a kernel that only runs at
// full speed for a constant would show here.
void Threshold(benchmark::State& state, Size size, int line_byte) {
  PlacedFrame frame(size, line_byte);
  auto expected = frame.bytes();
  const int n = static_cast<int>(frame.size());
  volatile int threshold_source = analysis::kRedThreshold;
  const int threshold = threshold_source;
  const int want = analysis::ThresholdAndCountReference(expected.data(), n, threshold);
  const analysis::ThresholdKernel run = g_kernel.run;
  Check(run(frame.data(), n, threshold) == want && frame.bytes() == expected, "threshold");
  frame.Refill(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(run(frame.data(), n, threshold));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
  state.SetLabel(g_kernel.name);
}

// One read-and-write pass over the same bytes in place, as wide as this CPU goes: the limit
// of any in-place kernel, which threshold is measured against.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) void InPlacePass512(std::uint8_t* bytes, std::size_t n) {
  const __m512i ones = _mm512_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64)
    _mm512_storeu_si512(bytes + i, _mm512_xor_si512(_mm512_loadu_si512(bytes + i), ones));
  for (; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
}

__attribute__((target("avx2"))) void InPlacePass256(std::uint8_t* bytes, std::size_t n) {
  const __m256i ones = _mm256_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    auto* p = reinterpret_cast<__m256i*>(bytes + i);
    _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), ones));
  }
  for (; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
}
#endif

void InPlacePassPortable(std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
}

using InPlacePassFn = void (*)(std::uint8_t*, std::size_t);
InPlacePassFn ChooseInPlacePass(const char** name) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return *name = "avx512", &InPlacePass512;
  if (__builtin_cpu_supports("avx2")) return *name = "avx2", &InPlacePass256;
#endif
  return *name = "portable", &InPlacePassPortable;
}

void InPlace(benchmark::State& state, Size size, int line_byte) {
  PlacedFrame frame(size, line_byte);
  const char* name = nullptr;
  const InPlacePassFn pass = ChooseInPlacePass(&name);
  for (auto _ : state) {
    pass(frame.data(), frame.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(frame.size()));
  state.SetLabel(name);
}

void Memcpy(benchmark::State& state, Size size) {
  auto source = MakeFrame(size);
  std::vector<std::uint8_t> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(source.size()));
}

#ifdef AUTOZOOM_HAVE_OPENCV
// What an OpenCV user would write for the same result.
int OpenCvThreshold(cv::Mat& bgr, cv::Mat& red, cv::Mat& mask) {
  cv::extractChannel(bgr, red, 2);
  cv::threshold(red, mask, 60, 255, cv::THRESH_BINARY);
  const int dark = static_cast<int>(mask.total()) - cv::countNonZero(mask);
  cv::cvtColor(mask, bgr, cv::COLOR_GRAY2BGR);
  return dark;
}

void OpenCv(benchmark::State& state, Size size) {
  auto frame = MakeFrame(size);
  auto expected = frame;
  cv::Mat bgr(size.height, size.width, CV_8UC3, frame.data()), red, mask;
  const int want =
      analysis::ThresholdAndCountReference(expected.data(), static_cast<int>(frame.size()));
  Check(OpenCvThreshold(bgr, red, mask) == want && bgr.data == frame.data() && frame == expected,
        "opencv");
  for (auto _ : state) {
    benchmark::DoNotOptimize(OpenCvThreshold(bgr, red, mask));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(frame.size()));
}
#endif

void Draw(benchmark::State& state, Size size) {
  auto frame = MakeFrame(size);
  BITMAPINFO info{};
  info.bmiHeader = {
      40, size.width, size.height, 1, 24, BI_RGB, static_cast<std::uint32_t>(frame.size()),
      0,  0,          0,           0};
  TPaintBox box(nullptr);
  box.SetBounds(0, 0, size.width, size.height);
  for (auto _ : state)
    DrawDIBits(box.Canvas()->Handle(), 0, 0, size.width, size.height, frame.data(), &info);
  state.SetBytesProcessed(state.iterations() * static_cast<long>(frame.size()));
}

// One Synchronize round trip from a worker to the main thread and back.
class Ping : public TThread {
 public:
  explicit Ping(long count) : count_(count) {}
  std::atomic<bool> done{false};

 protected:
  void Execute() override {
    for (long i = 0; i < count_; ++i) Synchronize([] {});
    done = true;
  }

 private:
  long count_;
};

void Handover(benchmark::State& state) {
  for (auto _ : state) {
    Ping ping(state.range(0));
    ping.Resume();
    while (!ping.done) TThread::CheckSynchronize(1);
    ping.WaitFor();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One frame's metric updates, with the server running: they must cost nothing next to the
// frame's analysis.
void Metrics(benchmark::State& state) {
  std::string error;
  const auto metrics = StationMetrics::Start(
      "127.0.0.1:" + std::to_string(http_test::FreeLoopbackPort()), "bench", error);
  if (!metrics) {
    state.SkipWithError(("no metrics server: " + error).c_str());
    return;
  }
  int dark = 0;
  for (auto _ : state) {
    dark = (dark + 997) % 20000;
    const analysis::Pulse pulse = analysis::Decide(dark);
    metrics->FrameHandled(
        {.analysed = true,
         .dark_pixels = dark,
         .in_band = pulse == analysis::Pulse::None,
         .pulse = pulse,
         .sent = pulse == analysis::Pulse::None ? PulseSent::None : PulseSent::Whole});
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (!TakeKernelOption(argc, argv)) return 2;
  std::printf("threshold kernel: %s (the dispatcher's: %s)\n", g_kernel.name,
              analysis::ThresholdKernelName());
  TApplication application(argc, argv);
  for (const Size size : kSizes) {
    auto name = [&](const char* what) {
      char text[64];
      std::snprintf(text, sizeof text, "%s/%dx%d", what, size.width, size.height);
      return std::string(text);
    };
    // The pair the kernels' targets are set against, both from byte 0 of a line, then both
    // where the station's frame buffer starts.
    benchmark::RegisterBenchmark(name("threshold").c_str(), Threshold, size, 0);
    benchmark::RegisterBenchmark(name("inplace").c_str(), InPlace, size, 0);
    benchmark::RegisterBenchmark((name("threshold") + "/+40").c_str(), Threshold, size,
                                 kFrameBufferLineByte);
    benchmark::RegisterBenchmark((name("inplace") + "/+40").c_str(), InPlace, size,
                                 kFrameBufferLineByte);
    benchmark::RegisterBenchmark(name("memcpy").c_str(), Memcpy, size);
#ifdef AUTOZOOM_HAVE_OPENCV
    benchmark::RegisterBenchmark(name("opencv").c_str(), OpenCv, size);
#endif
    benchmark::RegisterBenchmark(name("draw").c_str(), Draw, size);
  }
  benchmark::RegisterBenchmark("metrics/frame", Metrics);
  benchmark::RegisterBenchmark("handover", Handover)->Arg(1000)->Unit(benchmark::kMicrosecond);
  RegisterPulseLatency();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
