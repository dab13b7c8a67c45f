#include "cardlib/v4l2_device.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace cardlib {
namespace {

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
    do {
      result = ioctl(fd_, request, arg);
    } while (result < 0 && errno == EINTR);
    return result == 0;
  }

 private:
  int fd_;
};

DeviceChange Failure() {
  if (errno == EBUSY) return DeviceChange::kBusy;
  if (errno == EINVAL || errno == ENOTTY || errno == ENODATA) return DeviceChange::kNotOffered;
  return DeviceChange::kFailed;
}

}  // namespace

DeviceChange SetDeviceInput(const std::string& path, int input) {
  Device device(path);
  if (!device.ok()) return DeviceChange::kFailed;
  v4l2_input info{};
  info.index = static_cast<__u32>(input);
  if (!device.Ioctl(VIDIOC_ENUMINPUT, &info)) return Failure();
  int current = -1;
  if (device.Ioctl(VIDIOC_G_INPUT, &current) && current == input) return DeviceChange::kDone;
  return device.Ioctl(VIDIOC_S_INPUT, &input) ? DeviceChange::kDone : Failure();
}

DeviceChange SetDeviceStandard(const std::string& path, bool ntsc) {
  Device device(path);
  if (!device.ok()) return DeviceChange::kFailed;
  v4l2_std_id wanted = ntsc ? V4L2_STD_NTSC : V4L2_STD_PAL;
  v4l2_std_id current = 0;
  if (!device.Ioctl(VIDIOC_G_STD, &current)) return Failure();
  if ((current & wanted) != 0 && (current & ~wanted) == 0) return DeviceChange::kDone;
  return device.Ioctl(VIDIOC_S_STD, &wanted) ? DeviceChange::kDone : Failure();
}

}  // namespace cardlib
