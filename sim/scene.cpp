/*
 * Draws a dark disc over a bright textured background, pixel by pixel. Render reads the zoom
 * through the callback, queues it, and sizes the disc from the oldest queued value by way of
 * ApparentRadius. The queue and the frame counter advance with each call, so frames have to be
 * rendered in order, and the same time rendered twice gets different noise.
 */
#include "sim/scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

namespace {
// A cheap, well-mixed hash for texture and noise: no state, same picture for same inputs.
inline std::uint32_t Hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}
inline std::uint8_t Clamp(int v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}
}  // namespace

Scene::Scene(std::function<double()> zoom, SceneOptions options)
    : zoom_(std::move(zoom)), options_(options) {}

double Scene::ApparentRadius(double seconds, double zoom) const {
  const double phase = 2.0 * std::numbers::pi * seconds / options_.drift_period_s;
  // With the defaults distance runs from 0.78 to 1.22, so at zoom 1 the radius swings between
  // about 39.7 and 25.4 pixels.
  const double distance = 1.0 + options_.drift_amplitude * std::sin(phase);
  return options_.radius_at_unit_zoom * zoom / distance;
}

void Scene::Render(double seconds, std::uint8_t* rgb, int stride) {
  const int w = options_.width, h = options_.height;
  zooms_.push_back(zoom_ ? zoom_() : 1.0);
  // A delay of 3 keeps four readings, the front one being three frames old.
  if (zooms_.size() > static_cast<std::size_t>(std::max(options_.delay_frames, 0)) + 1)
    zooms_.pop_front();
  const double r = ApparentRadius(seconds, zooms_.front());
  const double r2 = r * r;
  // The object wanders a little around the centre.
  const double cx = w / 2.0 + 0.08 * w * std::sin(seconds * 0.37);
  const double cy = h / 2.0 + 0.06 * h * std::cos(seconds * 0.29);
  const std::uint32_t frame_salt = Hash(++frame_ ^ options_.seed);
  // Noise 8 gives a span of 17: the remainder 0 to 16, less 8, is -8 to 8.
  const int noise_span = 2 * options_.noise + 1;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = rgb + static_cast<std::ptrdiff_t>(y) * stride;
    const double dy = y + 0.5 - cy;
    for (int x = 0; x < w; ++x) {
      const double dx = x + 0.5 - cx;
      const std::uint32_t n = Hash(static_cast<std::uint32_t>(y * w + x) ^ frame_salt);
      const int noise =
          static_cast<int>(n % static_cast<std::uint32_t>(noise_span)) - options_.noise;
      int red, green, blue;
      if (dx * dx + dy * dy <= r2) {
        // Dark object: red stays well below the threshold even with noise.
        red = 28 + noise;
        green = 30 + noise;
        blue = 36 + noise;
      } else {
        // Bright background with a soft texture of tiles and stripes.
        const int tile =
            static_cast<int>(Hash(static_cast<std::uint32_t>((y / 16) * 97 + x / 16)) % 40);
        // Bands seven pixels wide along the diagonal: x + y of 0 to 6 adds nothing, 7 to 13 adds
        // 12.
        const int stripe = ((x + y) / 7) % 2 ? 12 : 0;
        red = 170 + tile + stripe + noise;
        green = 160 + tile + noise;
        blue = 140 + tile / 2 + stripe + noise;
      }
      row[3 * x + 0] = Clamp(red);
      row[3 * x + 1] = Clamp(green);
      row[3 * x + 2] = Clamp(blue);
    }
  }
}

}  // namespace sim
