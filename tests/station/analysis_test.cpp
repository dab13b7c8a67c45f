#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "frame_analysis.h"
#include "threshold_kernels.h"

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

// Every kernel this machine can run gives the reference's count and bytes, at every size
// (whole groups, partial groups, stray bytes) and at every offset of the pixel run.
TEST(Threshold, EveryDispatchedKernelMatchesTheReference) {
  std::mt19937 random(11);
  const auto kernels = analysis::AvailableThresholdKernels();
  ASSERT_STREQ(kernels.back().name, "scalar");
  EXPECT_STREQ(kernels.front().name, analysis::ThresholdKernelName());
  for (const auto& kernel : kernels) {
    for (int bytes = 0; bytes <= 3 * 64 * 3 + 5; ++bytes) {
      for (int shift : {0, 1}) {
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes) + shift + 1);
        for (auto& b : frame)
          b = static_cast<std::uint8_t>(random() % 2 ? random() : 56 + random() % 9);
        auto expected = frame;
        const int got = kernel.run(frame.data() + shift, bytes);
        const int want = analysis::ThresholdAndCountReference(expected.data() + shift, bytes);
        ASSERT_EQ(got, want) << kernel.name << " " << bytes << " bytes";
        ASSERT_EQ(frame, expected) << kernel.name << " " << bytes << " bytes";
      }
    }
  }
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

TEST(ZoomDecision, CommandsAreTheEightBytesOfTheLensController) {
  EXPECT_EQ(analysis::kZoomTele, std::string_view("\x3A\x57\x46\x43\x42\x42\x39\x39", 8));
  EXPECT_EQ(analysis::kZoomWide, std::string_view("\x3A\x57\x46\x43\x42\x42\x39\x42", 8));
  EXPECT_EQ(analysis::kZoomStop, std::string_view("\x3A\x57\x46\x43\x42\x42\x46\x45", 8));
}

}  // namespace
