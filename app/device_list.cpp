#include "device_list.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Matching(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() &&
        std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(), ::isdigit))
      found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end(), [&](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return found;
}

std::string DescribeVideo(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return path + "  (cannot open: " + std::strerror(errno) + ")";
  std::string line = path;
  v4l2_capability cap{};
  if (ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
    const unsigned caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) {
      close(fd);
      return {};  // metadata or output nodes are no use as a source
    }
    line += "  " + std::string(reinterpret_cast<const char*>(cap.card));
    std::string inputs;
    for (v4l2_input input{}; ioctl(fd, VIDIOC_ENUMINPUT, &input) == 0; ++input.index)
      inputs += (inputs.empty() ? "" : ", ") + std::string(std::to_string(input.index) + " " +
                                                           reinterpret_cast<const char*>(input.name));
    if (!inputs.empty()) line += "; inputs: " + inputs;
    std::string norms;
    for (v4l2_standard standard{}; ioctl(fd, VIDIOC_ENUMSTD, &standard) == 0; ++standard.index)
      norms += (norms.empty() ? "" : ", ") + std::string(reinterpret_cast<const char*>(standard.name));
    if (!norms.empty()) line += "; norms: " + norms;
  }
  close(fd);
  return line;
}

// A ttyS node exists for every possible port; only those with a UART behind them are real.
bool IsRealSerialPort(const std::string& path) {
  if (path.find("/ttyS") == std::string::npos) return true;
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EBUSY;  // there, but not ours to open
  serial_struct info{};
  const bool real = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
  close(fd);
  return real;
}

}  // namespace

std::string ListDevices(const std::string& dev_root) {
  std::string out = "Capture devices (--source):\n";
  int count = 0;
  for (const std::string& path : Matching(dev_root, "video")) {
    const std::string line = DescribeVideo(path);
    if (line.empty()) continue;
    out += "  " + line + "\n";
    ++count;
  }
  if (count == 0) out += "  none found\n";

  out += "Serial ports (--serial):\n";
  std::map<std::string, std::string> by_id;  // target -> by-id name
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dev_root + "/serial/by-id", ec)) {
    const fs::path target = fs::canonical(entry.path(), ec);
    if (!ec) by_id[target.string()] = entry.path().string();
  }
  count = 0;
  for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
    for (const std::string& path : Matching(dev_root, prefix)) {
      if (!IsRealSerialPort(path)) continue;
      std::string line = "  " + path;
      if (auto it = by_id.find(path); it != by_id.end()) line += "  (" + it->second + ")";
      if (access(path.c_str(), R_OK | W_OK) != 0)
        line += "  not accessible to you: add yourself to the dialout group";
      out += line + "\n";
      ++count;
    }
  }
  if (count == 0) out += "  none found\n";
  return out;
}
