#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <csignal>

#include "platform/application.h"

namespace {
int g_pipe[2] = {-1, -1};
std::atomic<int> g_last_signal{0};
std::atomic<void (*)()> g_hook{nullptr};

void OnSignal(int signal) {
  g_last_signal.store(signal);
  if (void (*hook)() = g_hook.load()) hook();
  // SA_RESTART and the loops around EINTR keep a pulse's pause and its writes whole.
  const unsigned char byte = static_cast<unsigned char>(signal);
  const int saved_errno = errno;
  ssize_t ignored = write(g_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved_errno;
}
}  // namespace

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
  // alarm, a profiler's timer or a CPU limit must not leave a zoom command in force either.
  for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPWR,
                           SIGVTALRM, SIGPROF, SIGXCPU})
    sigaction(number, &action, nullptr);
  // Standard output closed under us (a pipe whose reader left) makes writes fail, not kill; so
  // does a file past the size limit (EFBIG), which is then reported like a full disk.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

int LastTerminationSignal() {
  return g_last_signal.load();
}

void SetTerminationSignalHook(void (*hook)()) {
  g_hook.store(hook);
}
