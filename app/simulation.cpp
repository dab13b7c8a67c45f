/*
 * Makes the simulated source and renders its frames on request. The constructor builds the lens
 * controller first if no serial device is given, then the scene that asks it for its zoom, and
 * last registers Render with this object as user data. From then on each call to Render works out
 * a time and has the scene draw it.
 */
#include "app/simulation.h"

#include "cardlib/kx_formats.h"
#include "cardlib/kxconfig.h"
#include "platform/log.h"

Simulation::Simulation(const Options& options) : frame_clock_(options.unpaced) {
  if (options.serial.empty()) {
    lens_ = std::make_unique<sim::LensController>(sim::LensOptions{});
  } else {
    // Pulses go out to the device while the count never answers them: not a loop to trust.
    LogFormat(LogPriority::Warning,
              "%s: the simulated scene does not follow an outside lens: its zoom stays fixed "
              "whatever the lens on --serial does\n",
              kProgramName);
  }
  // The scene's callback holds this bare pointer; scene_ is declared after lens_, so it is
  // destroyed first.
  sim::LensController* lens = lens_.get();
  sim::SceneOptions scene_options;
  scene_options.delay_frames = options.sim_delay;
  scene_ = std::make_unique<sim::Scene>([lens] { return lens ? lens->ZoomPosition() : 2.0; },
                                        scene_options);
  kxConfigureRenderer(&Simulation::Render, this, scene_->Options().width, scene_->Options().height);
}

std::string Simulation::LensDevice() const {
  return lens_ ? lens_->DevicePath() : std::string();
}

void Simulation::Render(void* user, unsigned char* rgb, int, int, int stride) {
  auto* self = static_cast<Simulation*>(user);
  // The count is read before it is raised, so the first unpaced frame is at 0 s and the 301st at
  // about 10.01 s.
  const double seconds =
      self->frame_clock_
          ? static_cast<double>(self->frames_made_++) * kx::kNtscFramePeriodSeconds
          : std::chrono::duration<double>(sim::LensController::Clock::now() - self->start_).count();
  self->scene_->Render(seconds, rgb, stride);
}
