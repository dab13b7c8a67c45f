#include "simulation.h"

#include "cardlib/kxconfig.h"

Simulation::Simulation(bool with_lens) {
  if (with_lens) lens_ = std::make_unique<sim::LensController>(sim::LensOptions{});
  sim::LensController* lens = lens_.get();
  scene_ = std::make_unique<sim::Scene>([lens] { return lens ? lens->ZoomPosition() : 2.0; });
  kxConfigureRenderer(&Simulation::Render, this, scene_->Options().width, scene_->Options().height);
}

std::string Simulation::LensDevice() const {
  return lens_ ? lens_->DevicePath() : std::string();
}

void Simulation::Render(void* user, unsigned char* rgb, int, int, int stride) {
  auto* self = static_cast<Simulation*>(user);
  const double seconds =
      std::chrono::duration<double>(sim::LensController::Clock::now() - self->start_).count();
  self->scene_->Render(seconds, rgb, stride);
}
