#include "serial/serial_ports.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace serial {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKinds[] = {"ttyS", "ttyUSB", "ttyACM"};

// Where a node goes in the listing (its kind, then its number), or nothing for other names.
std::optional<std::pair<int, int>> PortOrder(const std::string& name) {
  for (int kind = 0; kind < static_cast<int>(std::size(kKinds)); ++kind) {
    const std::string_view prefix = kKinds[kind];
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    int number = 0;
    const char* end = name.data() + name.size();
    const auto [at, ec] = std::from_chars(name.data() + prefix.size(), end, number);
    if (ec != std::errc() || at != end) return std::nullopt;
    return std::pair(kind, number);
  }
  return std::nullopt;
}

// A ttyS node exists for every possible port; only those with a UART behind them are real.
bool IsRealPort(const std::string& path) {
  if (path.find("/ttyS") == std::string::npos) return true;
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EBUSY;  // there, but not ours to open
  serial_struct info{};
  const bool real = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
  close(fd);
  return real;
}

// Each by-id link's target, to its link name.
std::map<std::string, std::string> ByIdNames(const std::string& dev_root) {
  std::map<std::string, std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dev_root + "/serial/by-id", ec)) {
    const fs::path target = fs::canonical(entry.path(), ec);
    if (!ec) names[target.string()] = entry.path().string();
  }
  return names;
}

}  // namespace

std::vector<SerialPortInfo> FindSerialPorts(const std::string& dev_root) {
  std::vector<std::pair<std::pair<int, int>, std::string>> nodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dev_root, ec)) {
    if (const auto order = PortOrder(entry.path().filename().string()))
      nodes.emplace_back(*order, entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  const auto by_id = ByIdNames(dev_root);
  std::vector<SerialPortInfo> ports;
  for (const auto& node : nodes) {
    const std::string& path = node.second;
    if (!IsRealPort(path)) continue;
    SerialPortInfo port;
    port.path = path;
    if (const auto it = by_id.find(path); it != by_id.end()) port.by_id = it->second;
    port.accessible = access(path.c_str(), R_OK | W_OK) == 0;
    ports.push_back(std::move(port));
  }
  return ports;
}

}  // namespace serial
