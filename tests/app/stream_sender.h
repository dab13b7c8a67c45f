#pragma once
// A network camera stand-in for program tests: test frames as multipart JPEG from a TCP server on
// 127.0.0.1, made by gst-launch-1.0 in a child process, which a test pauses, kills and restarts.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/http_get.h"

namespace program_test {

// Serves on `port` from its construction until Stop or its destruction.
class StreamSender {
 public:
  explicit StreamSender(int port) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string sink = "port=" + std::to_string(port);
      execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
             "video/x-raw,width=320,height=240,framerate=30/1", "!", "jpegenc", "!", "multipartmux",
             "!", "tcpserversink", "host=127.0.0.1", sink.c_str(), nullptr);
      _exit(127);
    }
  }
  ~StreamSender() { Stop(); }
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// True once something accepts connections on `port` of 127.0.0.1; false after the guard.
inline bool WaitUntilListening(int port,
                               std::chrono::milliseconds guard = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool listening =
        connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    if (listening) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// LeakSanitizer crashes at exit in a process that loaded GLib's networking module (GStreamer's TCP
// client loads it): leak checking is left out for the programs a test runs, nothing else.
class LeakCheckOffForChildren {
 public:
  LeakCheckOffForChildren() {
#ifdef AUTOZOOM_SANITIZED
    const char* old = std::getenv("ASAN_OPTIONS");
    if (old) saved_ = old;
    had_ = old != nullptr;
    setenv("ASAN_OPTIONS", (saved_ + (saved_.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
#endif
  }
  ~LeakCheckOffForChildren() {
#ifdef AUTOZOOM_SANITIZED
    if (had_)
      setenv("ASAN_OPTIONS", saved_.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
#endif
  }
  LeakCheckOffForChildren(const LeakCheckOffForChildren&) = delete;
  LeakCheckOffForChildren& operator=(const LeakCheckOffForChildren&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace program_test
