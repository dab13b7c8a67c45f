#pragma once
// The simulated scene: a dark object on a bright, slightly textured background, with a little
// sensor noise, whose distance drifts slowly, seen through a zoom lens.
#include <cstdint>
#include <deque>
#include <functional>

namespace sim {

struct SceneOptions {
  int width = 320;
  int height = 240;
  // Apparent radius of the object in pixels at zoom 1 and distance 1.
  double radius_at_unit_zoom = 31.0;
  // Distance = 1 + drift_amplitude * sin(2 pi t / drift_period_s): the object's apparent size
  // changes by tens of percent over a minute.
  double drift_amplitude = 0.22;
  double drift_period_s = 80.0;
  int noise = 8;  // +- grey levels of sensor noise
  std::uint32_t seed = 1;
  // A frame shows the zoom as it was this many frames ago, as a camera delivers a frame some
  // frame periods after the lens moved.
  int delay_frames = 0;
};

class Scene {
 public:
  // zoom: the lens's zoom factor now (read from the simulated lens controller).
  explicit Scene(std::function<double()> zoom, SceneOptions options = {});

  // Renders the scene as it looks `seconds` after the start (with the zoom of delay_frames
  // renderings ago; the first frames show the first zoom read) into an RGB (R, G, B bytes)
  // top-down image of the configured size, `stride` bytes per row.
  void Render(double seconds, std::uint8_t* rgb, int stride);

  // Radius of the object in pixels at that time and zoom.
  double ApparentRadius(double seconds, double zoom) const;
  const SceneOptions& Options() const { return options_; }

 private:
  std::function<double()> zoom_;
  SceneOptions options_;
  std::uint32_t frame_ = 0;
  std::deque<double> zooms_;  // the zoom read for the last delay_frames + 1 frames, oldest first
};

}  // namespace sim
