#pragma once
// Running the autozoom program in tests: its path, a pseudo-terminal for the lens, pictures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace program_test {

inline const std::string kProgram = AUTOZOOM_BINARY;

// A pseudo-terminal whose slave end plays the lens controller's port.
class Line {
 public:
  Line() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
  }
  ~Line() { Close(); }
  const std::string& Path() const { return path_; }
  int Master() const { return master_; }
  void Close() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  // Waits until the station has opened its end and set the lens controller's 4800 baud.
  bool WaitUntilOpened(int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      termios settings{};
      if (tcgetattr(master_, &settings) == 0 && cfgetospeed(&settings) == B4800) return true;
      usleep(10000);
    }
    return false;
  }
  void Write(const std::string& bytes) {
    if (master_ >= 0 && write(master_, bytes.data(), bytes.size()) < 0) {
      // The station is gone; the test sees that elsewhere.
    }
  }
  // What the station wrote within `ms`, returning early once the line has been quiet for a
  // while after some bytes. Sets `hung_up` when the station's end has been closed.
  std::string Read(int ms, bool* hung_up = nullptr) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pollfd pfd{master_, POLLIN, 0};
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      const int wait = data.empty() ? static_cast<int>(left) : std::min<int>(50, left);
      if (poll(&pfd, 1, wait) <= 0) break;
      char buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        if (hung_up) *hung_up = true;
        break;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// A file of this test process's own: tests of this program run side by side as processes.
inline std::string Scratch(const std::string& name) {
  return ::testing::TempDir() + "program_" + std::to_string(getpid()) + "_" + name;
}

// A 320 x 240 bright picture with `dark` black pixels.
inline std::string WriteImage(const std::string& name, int dark) {
  QImage image(320, 240, QImage::Format_RGB888);
  image.fill(qRgb(230, 230, 230));
  // Dark pixels fill an inner region row by row, clear of the edges that the station's framing
  // shifts; a whole dark picture stays whole.
  if (dark >= 320 * 240) image.fill(qRgb(0, 0, 0));
  for (int i = 0; dark < 320 * 240 && i < dark; ++i)
    image.setPixel(20 + i % 280, 20 + i / 280, qRgb(0, 0, 0));
  const std::string path = Scratch(name);
  EXPECT_TRUE(image.save(QString::fromStdString(path)));
  return path;
}

inline std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline int Occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace program_test
