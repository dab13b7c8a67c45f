// The chart's mapping from a count to a height, for the trace and for the band's lines.
#include <gtest/gtest.h>

#include "chart_scale.h"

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
  const chart::Box& box = scale.Frame();
  EXPECT_EQ(box.left, 40);
  EXPECT_EQ(box.right, 750);
  // The box spans the counts 0 to 20000 of the same mapping.
  EXPECT_EQ(box.bottom, scale.Y(0));
  EXPECT_EQ(box.top, scale.Y(20000));
}

TEST(ChartScale, BandLinesFollowTheBandThroughTheSameMapping) {
  const struct {
    chart::Band band;
    int upper_y, lower_y;
  } cases[] = {{{11000, 13000}, 420, 440},
               {{5000, 15000}, 400, 500},
               {{12000, 12001}, 430, 430},
               {{0, 20000}, 350, 550}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.band.lower);
    const chart::Scale scale(c.band);
    EXPECT_EQ(scale.UpperLineY(), c.upper_y);
    EXPECT_EQ(scale.LowerLineY(), c.lower_y);
    EXPECT_EQ(scale.UpperLabel(), std::to_string(c.band.upper));
    EXPECT_EQ(scale.LowerLabel(), std::to_string(c.band.lower));
  }
}

}  // namespace
