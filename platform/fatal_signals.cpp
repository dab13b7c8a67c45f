#include "platform/fatal_signals.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

namespace fatal_signal {

namespace {

// SIGSYS (a refused system call), SIGTRAP (GLib's fatal errors) and SIGSTKFLT end the process
// like a fault, with no orderly way left.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP, SIGSTKFLT};
constexpr std::size_t kMostBytes = 32;

// Read by the handler: lock-free atomics only, no lock, no allocation.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
std::atomic<int> g_fd{-1};
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_size{0};
char g_bytes[kMostBytes];
std::atomic<bool> g_installed{false};

void WriteLastWords() {
  const int fd = g_fd.load(std::memory_order_acquire);
  if (fd < 0 || !g_armed.load(std::memory_order_acquire)) return;
  const std::size_t size = g_size.load(std::memory_order_acquire);
  std::size_t written = 0;
  // The port is non-blocking: a full queue ends the attempt rather than hanging a dying process.
  for (int tries = 0; written < size && tries < 100; ++tries) {
    const ssize_t n = write(fd, g_bytes + written, size - written);
    if (n > 0)
      written += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR && errno != EAGAIN)
      break;
  }
  g_armed.store(false, std::memory_order_release);  // once, whatever signal follows
}

// The exclusive flag lives on the tty, not on the descriptor: when the far end keeps the line
// open (a simulated lens controller does), it would outlive the process and lock the next run out.
// ioctl is a plain system call here, as safe in a handler as write.
void ReleaseLine() {
  const int fd = g_fd.load(std::memory_order_acquire);
  if (fd >= 0) ioctl(fd, TIOCNXCL);
}

void OnFatalSignal(int number) {
  const int saved_errno = errno;
  WriteLastWords();
  ReleaseLine();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(number, &default_action, nullptr);
  errno = saved_errno;
  // Blocked until the handler returns, then delivered with the default action at once; a fault
  // would come back by itself, a signal sent by someone would not.
  raise(number);
}

}  // namespace

void Install() {
  if (g_installed.exchange(true)) return;
  for (const int number : kSignals) {
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
  }
}

bool Handles(int number) {
  return std::find(std::begin(kSignals), std::end(kSignals), number) != std::end(kSignals);
}

void SetLastWords(std::string_view bytes) {
  const std::size_t size = std::min(bytes.size(), kMostBytes);
  g_size.store(0, std::memory_order_release);
  std::memcpy(g_bytes, bytes.data(), size);
  g_size.store(size, std::memory_order_release);
}

void SetDescriptor(int fd) {
  g_fd.store(fd, std::memory_order_release);
}

void ForgetDescriptor(int fd) {
  int expected = fd;
  g_fd.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
}

void Arm(bool armed) {
  g_armed.store(armed, std::memory_order_release);
}

bool Armed() {
  return g_armed.load(std::memory_order_acquire);
}

}  // namespace fatal_signal
