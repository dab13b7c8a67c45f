// The chart's mapping from a count to a height, for the trace and for the band's lines.
#include <gtest/gtest.h>

#include "station/chart_scale.h"

namespace {

TEST(ChartScale, CountsToHeights) {
  constexpr chart::Scale scale;
  const struct {
    int count, y;
  } cases[] = {{13000, 420},  {11000, 440}, {10000, 450}, {0, 550},     {20000, 350},
               {76800, -218}, {9901, 450},  {10099, 450}, {9900, 451},  {10100, 449},
               {1, 549},      {9950, 450},  {12000, 430}, {13099, 420}, {-100, 551}};
  for (const auto& c : cases) EXPECT_EQ(scale.Y(c.count), c.y) << c.count;
}

TEST(ChartScale, DefaultChartKeepsItsGeometry) {
  constexpr chart::Scale scale;
  static_assert(scale.UpperLineY() == 420 && scale.LowerLineY() == 440);
  EXPECT_EQ(scale.UpperLabel(), "13000");
  EXPECT_EQ(scale.LowerLabel(), "11000");
  EXPECT_EQ(scale.UpperLineY() - chart::Scale::kLabelRise, 415);
  EXPECT_EQ(scale.LowerLineY() - chart::Scale::kLabelRise, 435);
  const chart::Box& box = scale.ChartBox();
  EXPECT_EQ(box.left, 40);
  EXPECT_EQ(box.right, 750);
  // The box spans the counts 0 to 20000 of the same mapping.
  EXPECT_EQ(box.bottom, scale.Y(0));
  EXPECT_EQ(box.top, scale.Y(20000));
}

// The lines stay at 420 and 440 whatever the band; the scale is (upper - lower) / 20 counts per
// pixel, with its reference count 10 pixels below the lower line.
TEST(ChartScale, TheScaleFollowsTheBandAndTheLinesStay) {
  const struct {
    chart::Band band;
    int count, y;
  } cases[] = {
      {{11000, 13000}, 12000, 430},
      {{5000, 15000}, 10000, 430},
      {{5000, 15000}, 0, 450},
      {{5000, 15000}, 20000, 410},
      {{5000, 15000}, 499, 450},
      {{5000, 15000}, 500, 449},  // 500 counts per pixel
      {{0, 20}, 0, 440},
      {{0, 20}, 1, 439},
      {{0, 20}, 25, 415},
      {{12000, 12001}, 12001, 420},  // 1/20 count per pixel
      {{12000, 12001}, 12000, 440},
      {{0, 2147483647}, 2147483647, 420},
      {{0, 2147483647}, 0, 440},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.band.lower) + ":" + std::to_string(c.band.upper));
    const chart::Scale scale(c.band);
    EXPECT_EQ(scale.UpperLineY(), 420);
    EXPECT_EQ(scale.LowerLineY(), 440);
    EXPECT_EQ(scale.Y(c.count), c.y) << c.count;
    EXPECT_EQ(scale.UpperLabel(), std::to_string(c.band.upper));
    EXPECT_EQ(scale.LowerLabel(), std::to_string(c.band.lower));
  }
}

// The trace keeps to the box: a count beyond it lies on the box's edge, the mapping itself
// unchanged inside it.
TEST(ChartScale, TheTraceStaysInItsBox) {
  const struct {
    chart::Band band;
    int count, y;
  } cases[] = {
      {{11000, 13000}, 20000, 350}, {{11000, 13000}, 20099, 350}, {{11000, 13000}, 20100, 350},
      {{11000, 13000}, 76800, 350}, {{11000, 13000}, 19900, 351}, {{11000, 13000}, 0, 550},
      {{11000, 13000}, -100, 550},  {{11000, 13000}, 1, 549},     {{11000, 13000}, 12000, 430},
      {{0, 20}, 76800, 350},        {{0, 20}, 110, 350},          {{0, 20}, 89, 351},
      {{5000, 15000}, 0, 450},      {{100000, 100020}, 0, 550},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.band.lower) + ":" + std::to_string(c.band.upper));
    const chart::Scale scale(c.band);
    EXPECT_EQ(scale.TraceY(c.count), c.y) << c.count;
  }
}

}  // namespace
