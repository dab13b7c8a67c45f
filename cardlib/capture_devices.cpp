/*
 * Scans a device directory for videoN names, sorts them by number and asks the driver behind each
 * one, through V4L2 ioctls, what it offers. A node whose driver reports no video capture is
 * dropped, while one that cannot be opened is kept with the system's error text. Each descriptor
 * lives just for its own query.
 */
#include "cardlib/capture_devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

namespace cardlib {
namespace {

// The number of a videoN node, or nothing for any other name.
std::optional<int> VideoNumber(const std::string& name) {
  constexpr std::string_view kPrefix = "video";
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0)
    return std::nullopt;
  int number = 0;
  const char* end = name.data() + name.size();
  const auto [at, ec] = std::from_chars(name.data() + kPrefix.size(), end, number);
  // The number must reach the end of the name: video12 gives 12, while video1a stops at the a and
  // is refused, as is a number too large for an int.
  if (ec != std::errc() || at != end) return std::nullopt;
  return number;
}

std::string Text(const unsigned char* bytes) {
  return reinterpret_cast<const char*>(bytes);
}

// nullopt for a node that captures no video.
std::optional<CaptureDevice> Describe(const std::string& path) {
  CaptureDevice device;
  device.path = path;
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    device.open_error = std::strerror(errno);
    return device;
  }
  v4l2_capability cap{};
  if (ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
    // capabilities covers the whole physical device and device_caps this node alone, so without
    // the choice a camera's metadata node would pass as a capture node.
    const unsigned caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) {
      close(fd);
      return std::nullopt;
    }
    device.card = Text(cap.card);
    // The driver ends the list by failing the call for the first index past its last input.
    for (v4l2_input input{}; ioctl(fd, VIDIOC_ENUMINPUT, &input) == 0; ++input.index)
      device.inputs.push_back(Text(input.name));
    for (v4l2_standard standard{}; ioctl(fd, VIDIOC_ENUMSTD, &standard) == 0; ++standard.index)
      device.norms.push_back(Text(standard.name));
  }
  close(fd);
  return device;
}

}  // namespace

std::vector<CaptureDevice> FindCaptureDevices(const std::string& dev_root) {
  std::vector<std::pair<int, std::string>> nodes;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty result instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dev_root, ec)) {
    if (const auto number = VideoNumber(entry.path().filename().string()))
      nodes.emplace_back(*number, entry.path().string());
  }
  // Pairs compare by number first, so video2 comes before video10, which a sort by path would
  // reverse.
  std::sort(nodes.begin(), nodes.end());
  std::vector<CaptureDevice> devices;
  for (const auto& node : nodes) {
    if (auto device = Describe(node.second)) devices.push_back(std::move(*device));
  }
  return devices;
}

}  // namespace cardlib
