#pragma once
// A private X server for tests that need a real display: Xvfb on a display number it picks
// itself (-displayfd), so tests running side by side never share one. It ends with the object,
// and with the test process if that dies first. Without Xvfb, Display() is empty and Why() says
// why, for the test's skip message.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

class XvfbServer {
 public:
  static constexpr const char* kPath = "/usr/bin/Xvfb";

  explicit XvfbServer(std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    if (access(kPath, X_OK) != 0) {
      why_ = "Xvfb is not installed (scripts/bootstrap installs it)";
      return;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      why_ = "no pipe for Xvfb";
      return;
    }
    const std::string fd_text = std::to_string(ready[1]);
    const char* argv[] = {kPath,     "-displayfd", fd_text.c_str(), "-nolisten", "tcp",
                          "-screen", "0",          "1280x1024x24",  nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec: the test process has threads.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      fcntl(ready[1], F_SETFD, 0);  // kept across exec: Xvfb writes its display number there
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execv(kPath, const_cast<char* const*>(argv));
      _exit(127);
    }
    close(ready[1]);
    if (pid_ < 0) {
      close(ready[0]);
      why_ = "cannot start Xvfb";
      return;
    }
    // Xvfb writes the display number and a newline once it takes connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (number.empty() || number.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{ready[0], POLLIN, 0};
      char buffer[16];
      ssize_t n = 0;
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1 ||
          (n = read(ready[0], buffer, sizeof buffer)) <= 0)
        break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    close(ready[0]);
    if (number.empty() || number.back() != '\n') {
      why_ = "Xvfb did not start within the hang guard";
      Stop();
      return;
    }
    number.pop_back();
    display_ = ":" + number;
  }
  ~XvfbServer() { Stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", or empty when there is no server.
  const std::string& Display() const { return display_; }
  const std::string& Why() const { return why_; }

 private:
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Bounded: a server that ignores SIGTERM is killed.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};
