// The simulated scene with a late camera: a frame shows the zoom of some frames ago.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/scene.h"

namespace {

// Dark pixels as the station counts them: red at or below 60.
int DarkPixels(sim::Scene& scene) {
  const sim::SceneOptions& o = scene.Options();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(o.width) * o.height * 3);
  scene.Render(0.0, rgb.data(), o.width * 3);  // the same moment every time: only the zoom moves
  int dark = 0;
  for (std::size_t i = 0; i < rgb.size(); i += 3) dark += rgb[i] <= 60;
  return dark;
}

TEST(Scene, AFrameShowsTheZoomOfDelayFramesAgo) {
  for (const int delay : {0, 1, 3, 30}) {
    SCOPED_TRACE(delay);
    double zoom = 1.0;
    sim::SceneOptions options;
    options.delay_frames = delay;
    sim::Scene scene([&zoom] { return zoom; }, options);
    const int wide = DarkPixels(scene);
    ASSERT_GT(wide, 1000);
    // The lens moves once; the frames made before the move came round still show the old zoom.
    zoom = 1.5;
    for (int frame = 0; frame < delay; ++frame)
      EXPECT_EQ(DarkPixels(scene), wide) << "frame " << frame << " after the move";
    const int tele = DarkPixels(scene);
    EXPECT_GT(tele, wide * 2) << "the move shows " << delay << " frames late";
    EXPECT_EQ(DarkPixels(scene), tele);
  }
}

// The first frames have no past: they show the first zoom read, not a made-up one.
TEST(Scene, TheFirstFramesShowTheFirstZoom) {
  double zoom = 1.5;
  sim::Scene plain([&zoom] { return zoom; });
  const int first = DarkPixels(plain);
  sim::SceneOptions options;
  options.delay_frames = 5;
  sim::Scene late([&zoom] { return zoom; }, options);
  zoom = 1.5;
  EXPECT_EQ(DarkPixels(late), first);
  zoom = 1.0;
  for (int frame = 0; frame < 5; ++frame) EXPECT_EQ(DarkPixels(late), first) << frame;
  EXPECT_LT(DarkPixels(late), first);
}

}  // namespace
