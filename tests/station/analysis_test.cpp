#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "station/frame_analysis.h"
#include "station/threshold_kernels.h"

namespace {

using analysis::Pulse;

struct PixelCase {
  std::uint8_t blue, green, red;
  bool dark;
};

TEST(Threshold, RedAloneDecidesAndPixelsBecomePureBlackOrWhite) {
  const PixelCase cases[] = {
      {0, 0, 60, true}, {0, 0, 61, false},      {255, 255, 60, true},
      {0, 0, 0, true},  {255, 255, 255, false}, {10, 20, 255, false},
  };
  for (const auto& c : cases) {
    std::uint8_t px[3] = {c.blue, c.green, c.red};
    EXPECT_EQ(analysis::ThresholdAndCount(px, 3), c.dark ? 1 : 0) << int(c.red);
    const std::uint8_t v = c.dark ? 0 : 255;
    EXPECT_EQ(px[0], v);
    EXPECT_EQ(px[1], v);
    EXPECT_EQ(px[2], v);
  }
}

TEST(Threshold, OnlyWholePixelsAreTouched) {
  // 7 bytes: two whole pixels and one stray byte that must stay as it is.
  for (int n : {0, 1, 2, 3, 4, 5, 7}) {
    auto bytes = std::make_unique<std::uint8_t[]>(n + 1);  // exact size for ASan, +1 for n == 0
    for (int i = 0; i < n; ++i) bytes[i] = 30;
    const int count = analysis::ThresholdAndCount(bytes.get(), n);
    EXPECT_EQ(count, n / 3) << n;
    for (int i = (n / 3) * 3; i < n; ++i)
      EXPECT_EQ(bytes[i], 30) << "stray byte " << i << " of " << n;
  }
}

TEST(Threshold, MatchesTheReferenceOnRandomFramesOfEverySize) {
  std::mt19937 random(7);
  for (int pixels : {1, 31, 32, 33, 63, 64, 65, 76800, 76801, 1920 * 1080}) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(pixels) * 3 + 2);
    for (auto& b : frame) b = static_cast<std::uint8_t>(random());
    // Red bytes around the threshold, where an off-by-one would show.
    for (std::size_t i = 2; i < frame.size(); i += 3)
      frame[i] = static_cast<std::uint8_t>(56 + random() % 9);
    auto expected = frame;
    const int n = static_cast<int>(frame.size());
    EXPECT_EQ(analysis::ThresholdAndCount(frame.data(), n),
              analysis::ThresholdAndCountReference(expected.data(), n))
        << pixels << " pixels, kernel " << analysis::ThresholdKernelName();
    EXPECT_EQ(frame, expected) << pixels << " pixels";
  }
}

TEST(Threshold, TheOperatorsThresholdDecides) {
  const struct {
    int threshold, red;
    bool dark;
  } cases[] = {{0, 0, true},     {0, 1, false},     {59, 60, false},  {61, 61, true},
               {254, 254, true}, {254, 255, false}, {128, 128, true}, {127, 128, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << ", red " << c.red);
    // Enough pixels for the widest kernel's whole steps and a tail.
    std::vector<std::uint8_t> frame(3 * 200, 7);
    for (std::size_t i = 2; i < frame.size(); i += 3) frame[i] = static_cast<std::uint8_t>(c.red);
    const int n = static_cast<int>(frame.size());
    EXPECT_EQ(analysis::ThresholdAndCount(frame.data(), n, c.threshold), c.dark ? 200 : 0);
    EXPECT_EQ(frame, std::vector<std::uint8_t>(frame.size(), c.dark ? 0 : 255));
  }
}

// Every kernel any build's dispatcher can choose. Each one is tested against the reference
// wherever the tests run; the ones this build or CPU cannot run are reported as skipped.
constexpr const char* kEveryKernel[] = {"avx512vbmi", "avx512bw", "avx2",
                                        "ssse3",      "neon",     "scalar"};
constexpr int kThresholds[] = {0, 1, 60, 127, 128, 200, 253, 254};

// Random bytes, half of the red ones close to the threshold, where an off-by-one would show.
std::vector<std::uint8_t> RandomRun(std::mt19937& random, std::size_t bytes, int threshold) {
  std::vector<std::uint8_t> run(bytes);
  for (auto& b : run) b = static_cast<std::uint8_t>(random());
  for (std::size_t i = 2; i < bytes; i += 3)
    if (random() % 2)
      run[i] = static_cast<std::uint8_t>(std::clamp<int>(threshold - 4 + random() % 9, 0, 255));
  return run;
}

class Kernel : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    for (const auto& kernel : analysis::ThresholdKernels())
      if (std::string_view(kernel.name) == GetParam()) {
        if (!kernel.supported) GTEST_SKIP() << "kernel " << GetParam() << ": not this CPU's";
        run_ = kernel.run;
        return;
      }
    GTEST_SKIP() << "kernel " << GetParam() << ": not built for this architecture";
  }

  // The kernel and the reference on copies of one run, at an offset into the buffer (or, with
  // in_line, at that byte of a 64-byte line); the bytes around the run must come out as they
  // went in.
  void ExpectSameAsReference(const std::vector<std::uint8_t>& run, int threshold, int shift,
                             bool in_line = false) {
    std::vector<std::uint8_t> got(run.size() + shift + 64 + 1, 0x5A);
    if (in_line) shift += static_cast<int>((0 - reinterpret_cast<std::uintptr_t>(got.data())) % 64);
    std::copy(run.begin(), run.end(), got.begin() + shift);
    auto want = got;
    const int n = static_cast<int>(run.size());
    ASSERT_EQ(run_(got.data() + shift, n, threshold),
              analysis::ThresholdAndCountReference(want.data() + shift, n, threshold));
    ASSERT_EQ(got, want);
  }

  analysis::ThresholdKernel run_ = nullptr;
};

// Whole steps, partial steps and stray bytes, at two offsets, for thresholds at both ends.
TEST_P(Kernel, MatchesTheReferenceAtEveryLengthAndThreshold) {
  std::mt19937 random(11);
  for (int threshold : kThresholds)
    for (int bytes = 0; bytes <= 3 * 64 * 3 + 5; ++bytes)
      for (int shift : {0, 1}) {
        SCOPED_TRACE(testing::Message() << GetParam() << ", threshold " << threshold << ", "
                                        << bytes << " bytes at offset " << shift);
        ASSERT_NO_FATAL_FAILURE(
            ExpectSameAsReference(RandomRun(random, bytes, threshold), threshold, shift));
      }
}

// A kernel may take a few pixels first to reach a cache line: every start within a line, for
// runs shorter than that part, about one step, and several steps with a part step left over.
TEST_P(Kernel, MatchesTheReferenceFromEveryStartInACacheLine) {
  std::mt19937 random(13);
  for (int threshold : {0, 60, 254})
    for (int bytes : {0, 2, 3, 4, 95, 189, 190, 192, 195, 383, 384, 385, 3 * 321, 3 * 321 + 2})
      for (int start = 0; start < 64; ++start) {
        SCOPED_TRACE(testing::Message() << GetParam() << ", threshold " << threshold << ", "
                                        << bytes << " bytes from byte " << start << " of a line");
        ASSERT_NO_FATAL_FAILURE(
            ExpectSameAsReference(RandomRun(random, bytes, threshold), threshold, start, true));
      }
}

TEST_P(Kernel, MatchesTheReferenceOnWholeFrames) {
  std::mt19937 random(7);
  const struct {
    int pixels, threshold;
  } cases[] = {{320 * 240, 0}, {320 * 240, 60}, {320 * 240, 254},
               {76801, 60},    {76801, 253},    {1920 * 1080, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << GetParam() << ", " << c.pixels << " pixels, threshold " << c.threshold);
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsReference(
        RandomRun(random, static_cast<std::size_t>(c.pixels) * 3 + 2, c.threshold), c.threshold,
        0));
  }
}

// Test names end in the kernel's name.
std::string KernelName(const testing::TestParamInfo<const char*>& param) {
  return param.param;
}

INSTANTIATE_TEST_SUITE_P(All, Kernel, testing::ValuesIn(kEveryKernel), KernelName);

// A kernel added to the dispatcher but not to the list above would go untested.
TEST(Threshold, TheDispatcherChoosesTheFirstRunnableKernelOfTheTestedList) {
  const auto kernels = analysis::ThresholdKernels();
  ASSERT_STREQ(kernels.back().name, "scalar");
  for (const auto& kernel : kernels)
    EXPECT_NE(std::find_if(std::begin(kEveryKernel), std::end(kEveryKernel),
                           [&](const char* name) { return std::string_view(name) == kernel.name; }),
              std::end(kEveryKernel))
        << kernel.name;
  const auto available = analysis::AvailableThresholdKernels();
  ASSERT_FALSE(available.empty());
  EXPECT_STREQ(available.front().name, analysis::ThresholdKernelName());
  for (const auto& kernel : available) EXPECT_TRUE(kernel.supported) << kernel.name;
}

TEST(ZoomDecision, LimitsAndDeadBand) {
  const struct {
    int count;
    Pulse pulse;
  } cases[] = {{0, Pulse::Tele},     {11000, Pulse::Tele}, {11001, Pulse::None},
               {12999, Pulse::None}, {13000, Pulse::Wide}, {76800, Pulse::Wide},
               {-1, Pulse::Tele}};
  for (const auto& c : cases) EXPECT_EQ(analysis::Decide(c.count), c.pulse) << c.count;
}

// An operator's band moves both limits; each limit itself still starts its pulse.
TEST(ZoomDecision, TheBandGivenDecides) {
  const struct {
    analysis::Band band;
    int count;
    Pulse pulse;
  } cases[] = {{{0, 1}, 0, Pulse::Tele},
               {{0, 1}, 1, Pulse::Wide},
               {{0, 2}, 1, Pulse::None},
               {{500, 600}, 500, Pulse::Tele},
               {{500, 600}, 501, Pulse::None},
               {{500, 600}, 599, Pulse::None},
               {{500, 600}, 600, Pulse::Wide},
               {{500, 600}, 12000, Pulse::Wide},
               {{20000, 30000}, 12000, Pulse::Tele}};
  for (const auto& c : cases)
    EXPECT_EQ(analysis::Decide(c.count, c.band), c.pulse)
        << c.band.lower << ":" << c.band.upper << " " << c.count;
  static_assert(analysis::Decide(12000, {}) == analysis::Decide(12000));
}

TEST(ZoomDecision, CommandsAreTheEightBytesOfTheLensController) {
  EXPECT_EQ(analysis::kZoomTele, std::string_view("\x3A\x57\x46\x43\x42\x42\x39\x39", 8));
  EXPECT_EQ(analysis::kZoomWide, std::string_view("\x3A\x57\x46\x43\x42\x42\x39\x42", 8));
  EXPECT_EQ(analysis::kZoomStop, std::string_view("\x3A\x57\x46\x43\x42\x42\x46\x45", 8));
}

}  // namespace
