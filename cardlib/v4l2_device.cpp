/*
 * Talks to a V4L2 node through ioctls to list and set its input, analog standard and picture
 * controls. Calls that need the device open their own descriptor and close it on return, so no
 * state is kept here between them. Setting an input or standard first enumerates what the driver
 * offers, then sets the match, and turns the errno of a refusal into a DeviceChange. Control
 * ranges come from FindPictureControls, and the caller hands them back to set or read a control as
 * a percentage.
 */
#include "cardlib/v4l2_device.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace cardlib {
namespace {

// Owns one descriptor for the length of a call. Copying is deleted because two owners would close
// the same descriptor. O_NONBLOCK and O_CLOEXEC keep it from blocking and from leaking into
// programs the process starts.
class Device {
 public:
  explicit Device(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
  ~Device() {
    if (fd_ >= 0) close(fd_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  bool ok() const { return fd_ >= 0; }
  template <typename T>
  bool Ioctl(unsigned long request, T* arg) const {
    int result;
    // A signal may interrupt the call before it has done its work, so EINTR repeats it. Any other
    // errno is left in place for ChangeFailed.
    do {
      result = ioctl(fd_, request, arg);
    } while (result < 0 && errno == EINTR);
    return result == 0;
  }

 private:
  int fd_;
};

// Reads errno, so it has to run straight after the failed Ioctl, before another call or the
// closing of the device can overwrite it.
DeviceChange ChangeFailed() {
  if (errno == EBUSY) return DeviceChange::kBusy;
  if (errno == EINVAL || errno == ENOTTY || errno == ENODATA) return DeviceChange::kNotOffered;
  return DeviceChange::kFailed;
}

// Lower case, letters and digits only: "S-Video", "s video" and "SVIDEO" are one name.
std::string Folded(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
  return out;
}

// At most three digits, so std::stoi cannot overflow; "1234" is looked up as a name instead.
bool IsNumber(const std::string& text) {
  return !text.empty() && text.size() < 4 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::vector<DeviceInput> Inputs(const Device& device) {
  std::vector<DeviceInput> inputs;
  // The driver ends the list by refusing an index past its last input. A device that refuses index
  // 0 gives an empty list.
  for (v4l2_input input{}; device.Ioctl(VIDIOC_ENUMINPUT, &input); ++input.index)
    inputs.push_back({reinterpret_cast<const char*>(input.name),
                      input.type == V4L2_INPUT_TYPE_TUNER, input.type == V4L2_INPUT_TYPE_CAMERA});
  return inputs;
}

// Position i here is position i in DeviceControls and the `index` of the calls below, so the
// orders must stay the same.
constexpr std::array<__u32, kPictureControls> kControlIds = {V4L2_CID_BRIGHTNESS, V4L2_CID_CONTRAST,
                                                             V4L2_CID_HUE, V4L2_CID_SATURATION};

}  // namespace

bool DeviceOpenable(const std::string& path, Failure* error) {
  if (access(path.c_str(), R_OK | W_OK) == 0) return true;
  // Saved first, because building the message may change errno.
  const int cause = errno;
  error->Set("cannot open '" + path + "': " + std::strerror(cause), KindOfErrno(cause));
  return false;
}

int PickInput(const std::vector<DeviceInput>& inputs, const std::string& choice) {
  const int count = static_cast<int>(inputs.size());
  if (IsNumber(choice)) {
    // A number past the end is no match and is not tried as a name: "7" on a card with three
    // inputs gives -1.
    const int index = std::stoi(choice);
    return index < count ? index : -1;
  }
  const std::string wanted = Folded(choice);
  const bool composite = wanted == "composite";
  const bool svideo = wanted == "svideo";
  if ((composite || svideo) && count == 1) return 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = Folded(inputs[i].name);
    // Composite and S-Video match anywhere in the folded name, so "Composite1" serves for
    // "composite"; other choices must equal the whole folded name. The lowest matching index wins.
    if (composite ? name.find("composite") != std::string::npos
        : svideo  ? name.find("svideo") != std::string::npos
                  : name == wanted)
      return i;
  }
  if (composite)
    for (int i = 0; i < count; ++i)
      if (inputs[i].camera && !inputs[i].tuner) return i;
  return -1;
}

std::string InputList(const std::vector<DeviceInput>& inputs) {
  std::string text;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    text += (i ? ", " : "") + std::to_string(i) + " " + inputs[i].name;
  return text;
}

DeviceChange SetDeviceInput(const std::string& path, const std::string& choice, int* input,
                            std::string* problem) {
  Device device(path);
  if (!device.ok()) return DeviceChange::kFailed;
  const std::vector<DeviceInput> inputs = Inputs(device);
  int index = PickInput(inputs, choice);
  if (index < 0) {
    *problem = inputs.empty() ? "the device lists no inputs"
                              : "the device has no input '" + choice +
                                    "'; its inputs are: " + InputList(inputs);
    return DeviceChange::kNotOffered;
  }
  *input = index;
  // `input` is already filled, so it holds the picked index even when the driver refuses to
  // switch.
  return device.Ioctl(VIDIOC_S_INPUT, &index) ? DeviceChange::kDone : ChangeFailed();
}

DeviceChange SetDeviceStandard(const std::string& path, bool ntsc, std::string* problem) {
  Device device(path);
  if (!device.ok()) return DeviceChange::kFailed;
  v4l2_std_id wanted = ntsc ? V4L2_STD_NTSC : V4L2_STD_PAL;
  std::string offered;
  bool found = false;
  for (v4l2_standard standard{}; device.Ioctl(VIDIOC_ENUMSTD, &standard); ++standard.index) {
    offered +=
        (offered.empty() ? "" : ", ") + std::string(reinterpret_cast<const char*>(standard.name));
    // Both standards are masks of several variants, so sharing one bit is enough: an entry for
    // NTSC-M alone counts as NTSC.
    found = found || (standard.id & wanted) != 0;
  }
  if (!found) {
    *problem = offered.empty() ? "the device has no analog standards (a camera needs none)"
                               : "the device has no " + std::string(ntsc ? "NTSC" : "PAL") +
                                     "; its standards are: " + offered;
    return DeviceChange::kNotOffered;
  }
  v4l2_std_id current = 0;
  if (!device.Ioctl(VIDIOC_G_STD, &current)) return ChangeFailed();
  // Nothing is set when the current standard lies wholly within the wanted mask, which spares a
  // streaming device a change it might refuse. A current mask that also holds bits of another
  // standard is set again.
  if ((current & wanted) != 0 && (current & ~wanted) == 0) return DeviceChange::kDone;
  return device.Ioctl(VIDIOC_S_STD, &wanted) ? DeviceChange::kDone : ChangeFailed();
}

DeviceControls FindPictureControls(const std::string& path) {
  DeviceControls controls{};
  Device device(path);
  if (!device.ok()) return controls;
  for (int i = 0; i < kPictureControls; ++i) {
    v4l2_queryctrl query{};
    query.id = kControlIds[static_cast<std::size_t>(i)];
    // A skipped control keeps `offered` false. An empty range is skipped too, since ControlPercent
    // divides by its span.
    if (!device.Ioctl(VIDIOC_QUERYCTRL, &query) || (query.flags & V4L2_CTRL_FLAG_DISABLED) ||
        query.type != V4L2_CTRL_TYPE_INTEGER || query.maximum <= query.minimum)
      continue;
    controls[static_cast<std::size_t>(i)] = {true, query.minimum, query.maximum};
  }
  return controls;
}

// Rounds to the nearest step, halves upward: 50 on 0..255 gives floor(127.5 + 0.5) = 128, and on
// -128..127 gives -128 + 128 = 0. The span is taken in double because the difference of two ints
// can overflow.
int ControlValue(const DeviceControl& control, int percent) {
  const double span = static_cast<double>(control.maximum) - control.minimum;
  return control.minimum + static_cast<int>(std::floor(span * percent / 100.0 + 0.5));
}

// The inverse, to the nearest percent: 128 on 0..255 is 50.2, so 50. A value outside the range is
// clamped to 0 or 100. The range must not be empty.
int ControlPercent(const DeviceControl& control, int value) {
  const double span = static_cast<double>(control.maximum) - control.minimum;
  const int percent = static_cast<int>(std::floor((value - control.minimum) * 100.0 / span + 0.5));
  return std::clamp(percent, 0, 100);
}

bool SetPictureControl(const std::string& path, int index, const DeviceControl& control,
                       int percent) {
  Device device(path);
  v4l2_control value{kControlIds[static_cast<std::size_t>(index)], ControlValue(control, percent)};
  return device.ok() && device.Ioctl(VIDIOC_S_CTRL, &value);
}

// `percent` is left untouched on failure, so the caller's earlier value stands.
bool GetPictureControl(const std::string& path, int index, const DeviceControl& control,
                       int* percent) {
  Device device(path);
  v4l2_control value{kControlIds[static_cast<std::size_t>(index)], 0};
  if (!device.ok() || !device.Ioctl(VIDIOC_G_CTRL, &value)) return false;
  *percent = ControlPercent(control, value.value);
  return true;
}

}  // namespace cardlib
