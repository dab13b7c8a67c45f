#pragma once
// A scripted card library for the capture component's tests: it records every call, keeps every
// value it is given (-1 leaves a value alone), and answers as the test sets it up.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace scripted_kx {

struct Script {
  int init_result = 0;
  int set_image_format_result = 0;
  int set_capture_size_result = 0;
  std::optional<int> image_format_override;  // kxGetImageFormat answers this instead
  // Fills the frame; returns the grab's result. Empty: a grab succeeds and writes nothing.
  std::function<int(std::uint8_t* bits)> grab;
  // Answered by kxGetCaptureSize instead of the stored size, when not 0.
  std::uint16_t reported_width = 0, reported_height = 0;
};

// Starts afresh: no calls recorded, default values, the given script.
void Reset(Script script = {});
Script& CurrentScript();

// The calls made so far, e.g. "kxSetBCHS(-1,-1,-1,50)", and clears the record.
std::vector<std::string> TakeCalls();
int GrabCount();
// Calls that came while the library was not initialised (before kxInit or after kxExit).
int CallsOutsideSession();
bool Initialised();

// Values as the library holds them.
struct Values {
  int brightness = 50, contrast = 50, hue = 50, saturation = 50;
  int horizontal = 0, vertical = 0;
  int standard = 0, source = 0, filter = 0, field = 0, mode = 0, interlace = 0;
  int flip = 0, diffusion = 0, adapt = 0;
  int image_format = 4;
  std::uint16_t width = 320, height = 240;
  int rect[4] = {0, 0, 0, 0};
};
Values& CurrentValues();

}  // namespace scripted_kx
