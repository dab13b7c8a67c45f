#pragma once
// Input, analog standard and picture controls of a V4L2 capture device, set on the device itself
// (v4l2src has no property for the input, and all three are device-wide settings).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cardlib/failure.h"

namespace cardlib {

enum class DeviceChange {
  kDone,        // set, or already so
  kNotOffered,  // the device has no such input or standard (cameras have no standard)
  kBusy,        // the device refuses while it is streaming
  kFailed,
};

// False, with the reason from errno, when the device cannot be opened now; v4l2src would only
// say that it failed.
bool DeviceOpenable(const std::string& path, Failure* error);

struct DeviceInput {
  std::string name;
  bool tuner = false;
  bool camera = false;  // a camera-type input (composite, S-Video...), not a tuner
};

// The input a choice names, or -1: "composite" is the first input whose name says composite,
// then the first camera-type input; "s-video" the input named S-Video; a card with one input
// uses it for both. A number is that input; any other text an input of that name.
int PickInput(const std::vector<DeviceInput>& inputs, const std::string& choice);
// "0 Television, 1 Composite1, 2 S-Video", as the device list shows them.
std::string InputList(const std::vector<DeviceInput>& inputs);

// Sets the input that `choice` names (always, even where the device already sits on it) and
// tells which one in `input`. kNotOffered, with `problem` saying what the device offers, when no
// input matches.
DeviceChange SetDeviceInput(const std::string& path, const std::string& choice, int* input,
                            std::string* problem);
// kNotOffered, with `problem` saying what the device offers, for a standard it does not have.
DeviceChange SetDeviceStandard(const std::string& path, bool ntsc, std::string* problem);

// Brightness, contrast, hue and saturation, in the order of kxSetBCHS.
inline constexpr int kPictureControls = 4;
struct DeviceControl {
  bool offered = false;
  int minimum = 0, maximum = 0;
};
using DeviceControls = std::array<DeviceControl, kPictureControls>;
DeviceControls FindPictureControls(const std::string& path);
// 0..100 onto the control's range (50 its middle), and back.
int ControlValue(const DeviceControl& control, int percent);
int ControlPercent(const DeviceControl& control, int value);
// `percent` from 0 to 100 onto the control at `index`; false when the device refused.
bool SetPictureControl(const std::string& path, int index, const DeviceControl& control,
                       int percent);
// The control's value as 0..100; false when the device did not say.
bool GetPictureControl(const std::string& path, int index, const DeviceControl& control,
                       int* percent);

}  // namespace cardlib
