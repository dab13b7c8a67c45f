#pragma once
// A pseudo-terminal pair for the serial tests: the component opens the slave by its path; the
// test plays the other end on the master. The fixture keeps a slave descriptor of its own, as a
// real line would stay, so that the component can close and reopen the slave.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "serve_until.h"
#include "thread.h"

class PtyPair {
 public:
  PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0)
      throw std::runtime_error("no pseudo-terminal");
    path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open " + path_);
  }
  ~PtyPair() {
    CloseMaster();
    if (slave_ >= 0) close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& path() const { return path_; }
  int slave() const { return slave_; }

  termios SlaveTermios() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  void SetSlaveTermios(const termios& t) const { tcsetattr(slave_, TCSANOW, &t); }

  // Sends bytes to the component, all in one write.
  void Write(std::string_view bytes) const {
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short write to pty");
  }

  // What the component sent: reads until `count` bytes came or nothing came for `quiet`.
  std::string Read(std::size_t count,
                   std::chrono::milliseconds quiet = std::chrono::milliseconds(2000)) const {
    std::string got;
    while (got.size() < count) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Everything that arrives until the line has been quiet for `quiet`.
  std::string Drain(std::chrono::milliseconds quiet) const { return Read(SIZE_MAX, quiet); }

  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Serves hand-overs for a while: lets whatever should not happen show up.
inline void ServeFor(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) TThread::CheckSynchronize(5);
}
