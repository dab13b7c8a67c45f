#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/application.h"
#include "platform/fatal_signals.h"

namespace {
int g_pipe[2] = {-1, -1};
std::atomic<int> g_last_signal{0};
std::atomic<void (*)()> g_hooks[4] = {};
std::atomic<bool (*)()> g_before_stop{nullptr};

void OnSignal(int signal) {
  g_last_signal.store(signal);
  for (const auto& slot : g_hooks)
    if (void (*hook)() = slot.load()) hook();
  // SA_RESTART and the loops around EINTR keep a pulse's pause and its writes whole.
  const unsigned char byte = static_cast<unsigned char>(signal);
  const int saved_errno = errno;
  ssize_t ignored = write(g_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

// Signals whose default is to do nothing, to stop or to continue: they never end the process.
constexpr int kHarmlessByDefault[] = {SIGCHLD, SIGCONT, SIGURG, SIGWINCH,
                                      SIGTSTP, SIGTTIN, SIGTTOU};

bool HarmlessByDefault(int number) {
  for (const int harmless : kHarmlessByDefault)
    if (number == harmless) return true;
  return false;
}

// Someone else's handler (a library that took a real-time signal for itself): theirs to keep.
bool TakenByOthers(const struct sigaction& current) {
  if (current.sa_flags & SA_SIGINFO) return true;
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN &&
         current.sa_handler != OnSignal;
}

}  // namespace

std::vector<int> TerminationSignals() {
  std::vector<int> numbers;
  for (int number = 1; number <= SIGRTMAX; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;  // never caught
    if (HarmlessByDefault(number) || fatal_signal::Handles(number) || number == SIGPIPE ||
        number == SIGXFSZ)
      continue;
    // Refused for the C library's own signals, between the classic ones and SIGRTMIN.
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) != 0) continue;
    numbers.push_back(number);
  }
  return numbers;
}

void QuitOnTerminationSignals(std::function<void(int)> onSignal) {
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  static QSocketNotifier* notifier = nullptr;
  delete notifier;
  notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [onSignal] {
    unsigned char byte = 0;
    while (read(g_pipe[0], &byte, 1) == 1) {
      if (onSignal)
        onSignal(byte);
      else if (Application)
        Application->Terminate();
    }
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Every signal whose default would end the process without a word, apart from the faults: an
  // alarm, a profiler's timer, a CPU limit or a stray real-time signal must not leave a zoom
  // command in force either.
  for (const int number : TerminationSignals()) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && TakenByOthers(current)) continue;
    sigaction(number, &action, nullptr);
  }
  // Standard output closed under us (a pipe whose reader left) makes writes fail, not kill; so
  // does a file past the size limit (EFBIG), which is then reported like a full disk.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

int LastTerminationSignal() {
  return g_last_signal.load();
}

void AddTerminationSignalHook(void (*hook)()) {
  for (auto& slot : g_hooks) {
    void (*empty)() = nullptr;
    if (slot.compare_exchange_strong(empty, hook)) return;
  }
}

namespace {
void OnStopSignal(int) {
  const int saved_errno = errno;
  bool (*before_stop)() = g_before_stop.load();
  if (!(before_stop && before_stop())) kill(getpid(), SIGSTOP);
  errno = saved_errno;
}
}  // namespace

void StopInOrderOnStopSignals(bool (*before_stop)()) {
  g_before_stop.store(before_stop);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : kStopSignals) sigaction(number, &action, nullptr);
}
