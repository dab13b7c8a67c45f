#pragma once
// --source sim: the simulated scene as the card library's source, seen through the simulated
// lens controller, which the station drives on a pseudo-terminal like a real one.
#include <chrono>
#include <memory>
#include <string>

#include "lens_controller.h"
#include "scene.h"

class Simulation {
 public:
  // with_lens false: the lens is a real device named by --serial, and the scene stays at a
  // fixed zoom (said on standard error: the loop is open). delay_frames: --sim-delay. Throws
  // std::exception when the lens controller cannot start.
  explicit Simulation(bool with_lens, int delay_frames = 0);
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
};
