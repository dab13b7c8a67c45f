#pragma once
// Input and analog standard of a V4L2 capture device, set on the device itself (v4l2src has no
// property for the input, and both are device-wide settings).
#include <string>

namespace cardlib {

enum class DeviceChange {
  kDone,        // set, or already so
  kNotOffered,  // the device has no such input or standard (cameras have no standard)
  kBusy,        // the device refuses while it is streaming
  kFailed,
};

DeviceChange SetDeviceInput(const std::string& path, int input);
DeviceChange SetDeviceStandard(const std::string& path, bool ntsc);

}  // namespace cardlib
