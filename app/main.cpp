// autozoom: the station's entry point.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Unit1.h"
#include "application.h"
#include "device_list.h"
#include "exception.h"
#include "kxconfig.h"
#include "lens_controller.h"
#include "options.h"
#include "run_record.h"
#include "scene.h"
#include "signals.h"
#include "timer.h"

#ifndef AUTOZOOM_VERSION
#define AUTOZOOM_VERSION "0.0.0"
#endif

namespace {

constexpr int kExitFailedStart = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSourceEnded = 3;

// The simulated loop: a lens controller on a pseudo-terminal and the scene it zooms.
struct Simulation {
  std::unique_ptr<sim::LensController> lens;
  std::unique_ptr<sim::Scene> scene;
  sim::LensController::Clock::time_point start = sim::LensController::Clock::now();

  static void Render(void* user, unsigned char* rgb, int, int, int stride) {
    auto* self = static_cast<Simulation*>(user);
    const double seconds =
        std::chrono::duration<double>(sim::LensController::Clock::now() - self->start).count();
    self->scene->Render(seconds, rgb, stride);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string program = "autozoom";
  std::vector<std::string> args(argv + 1, argv + argc);
  const ParseResult parsed = ParseOptions(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(), parsed.error.c_str(),
                 UsageText(program).c_str());
    return kExitUsage;
  }
  const Options& options = parsed.options;
  if (options.help) {
    std::fputs(UsageText(program).c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s %s\n", program.c_str(), AUTOZOOM_VERSION);
    return 0;
  }
  if (options.list_devices) {
    std::fputs(ListDevices().c_str(), stdout);
    return 0;
  }

  // The lens: a device named on the command line, or the simulated controller.
  Simulation simulation;
  std::string serial_device = options.serial;
  if (options.source == "sim") {
    if (serial_device.empty()) {
      try {
        simulation.lens = std::make_unique<sim::LensController>(sim::LensOptions{});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: cannot start the simulated lens controller: %s\n",
                     program.c_str(), e.what());
        return kExitFailedStart;
      }
      serial_device = simulation.lens->DevicePath();
    }
    sim::LensController* lens = simulation.lens.get();
    simulation.scene =
        std::make_unique<sim::Scene>([lens] { return lens ? lens->ZoomPosition() : 2.0; });
    kxConfigureRenderer(&Simulation::Render, &simulation, simulation.scene->Options().width,
                        simulation.scene->Options().height);
  } else if (kxConfigureSource(options.source.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot use source '%s': %s\n%s", program.c_str(),
                 options.source.c_str(), kxLastError(), UsageText(program).c_str());
    return kExitUsage;
  }
  kxConfigureUnpaced(options.unpaced ? 1 : 0);
  if (!serial_device.empty()) TComThread::SetDeviceOverride(serial_device);
  PulsePauseMs = options.pulse_ms;

  int exit_code = 0;
  {
    TApplication application(argc, argv);
    Application->Initialize();
    RunRecord record(options.frames, [] { Application->Terminate(); });
    if (!options.record.empty() && !record.OpenRecord(options.record)) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", program.c_str(), options.record.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
    FrameReporter = &record;
    QuitOnTerminationSignals();
    try {
      Application->CreateForm(Form1);
    } catch (const Exception& e) {
      Application->ShowException(e);
      // Next to the station's own message, what the card library found (a missing or busy
      // device, an unreadable file), so that the operator knows what to fix.
      const std::string reason = kxLastError();
      if (!reason.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", program.c_str(), options.source.c_str(),
                     reason.c_str());
        if (reason.find("ermission") != std::string::npos)
          std::fprintf(stderr, "%s: to use a capture device, add yourself to the video group\n",
                       program.c_str());
      }
      FrameReporter = nullptr;
      return kExitFailedStart;
    }
    if (options.auto_mode) Form1->Button3Click(Form1->Button3);

    // A file or an image sequence ends; a run that counts frames or has no window to look at
    // then stops instead of waiting for frames that never come.
    bool source_ended = false;
    TTimer source_watch(nullptr);
    source_watch.SetInterval(100);
    source_watch.OnTimer = [&](TObject*) {
      if (source_ended || kxSourceEnded() == 0) return;
      source_ended = true;
      if (options.frames > 0 || Application->Headless()) {
        Application->Terminate();
      } else {
        std::fprintf(stderr, "%s: the source ended: %s\n", program.c_str(), kxLastError());
      }
    };
    Application->Run();
    source_watch.SetEnabled(false);

    if (!options.screenshot.empty() && Form1 && !Form1->SaveScreenshot(options.screenshot))
      std::fprintf(stderr, "%s: cannot write the screenshot %s\n", program.c_str(),
                   options.screenshot.c_str());
    if (options.frames > 0 && !record.LimitReached() && LastTerminationSignal() == 0) {
      std::fprintf(stderr, "%s: the source ended after %lld of %lld frames: %s\n", program.c_str(),
                   record.FramesHandled(), options.frames, kxLastError());
      exit_code = kExitSourceEnded;
    } else if (source_ended && options.frames == 0 && LastTerminationSignal() == 0 &&
               Application->Headless()) {
      std::fprintf(stderr, "%s: the source ended after %lld frames: %s\n", program.c_str(),
                   record.FramesHandled(), kxLastError());
      exit_code = kExitSourceEnded;
    }
    if (!record.RecordOk()) {
      std::fprintf(stderr, "%s: writing %s failed: %s\n", program.c_str(), options.record.c_str(),
                   record.RecordError().c_str());
      exit_code = exit_code ? exit_code : kExitFailedStart;
    }
    std::printf("%s\n", record.Summary().c_str());
    std::fflush(stdout);
    FrameReporter = nullptr;
  }
  return exit_code;
}
