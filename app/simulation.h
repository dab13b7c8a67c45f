#pragma once
// --source sim: the simulated scene as the card library's source, seen through the simulated
// lens controller, which the station drives on a pseudo-terminal like a real one.
#include <chrono>
#include <memory>
#include <string>

#include "app/options.h"
#include "sim/lens_controller.h"
#include "sim/scene.h"

class Simulation {
 public:
  // With --serial the lens is a real device and the scene stays at a fixed zoom (said on
  // standard error: the loop is open); otherwise the simulated lens controller starts. Takes
  // --sim-delay and --unpaced. Throws std::exception when the lens controller cannot start.
  explicit Simulation(const Options& options);
  // The card library renders through this object: it must not move.
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // The device for the station's serial port; empty without the simulated lens.
  std::string LensDevice() const;

 private:
  static void Render(void* user, unsigned char* rgb, int width, int height, int stride);

  std::unique_ptr<sim::LensController> lens_;
  std::unique_ptr<sim::Scene> scene_;
  sim::LensController::Clock::time_point start_ = sim::LensController::Clock::now();
  // Unpaced, the scene's clock runs on its own frames at 29.97 per second: the object drifts
  // per frame as a camera would show it, however fast or slow this machine makes the frames.
  bool frame_clock_ = false;
  long long frames_made_ = 0;  // the card library's one rendering thread counts them
};
