// Which signals end a run in order: every one whose default would end the process, counted over
// the system's whole signal range, so that no real-time signal or SIGIO is left to kill it with
// a zoom command in force.
#include <gtest/gtest.h>
#include <string.h>

#include <csignal>
#include <vector>

#include "platform/signals.h"

namespace {

// What the kernel does with a signal nobody handles, by its own documentation (signal(7)).
enum class Default { kEnds, kHarmless, kFault, kNeverCaught };

Default DefaultOf(int number) {
  switch (number) {
    case SIGKILL:
    case SIGSTOP:
      return Default::kNeverCaught;
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return Default::kHarmless;
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGABRT:
    case SIGSYS:
    case SIGTRAP:
    case SIGSTKFLT:
      return Default::kFault;
    default:
      return Default::kEnds;  // the real-time signals included
  }
}

std::string Name(int number) {
  if (const char* name = sigabbrev_np(number)) return std::string("SIG") + name;
  return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
}

TEST(TerminationSignals, EverySignalThatWouldEndTheProcessIsCaught) {
  std::vector<struct sigaction> before(SIGRTMAX + 1);
  for (int number = 1; number <= SIGRTMAX; ++number) sigaction(number, nullptr, &before[number]);
  QuitOnTerminationSignals([](int) {});
  int looked_at = 0;
  for (int number = 1; number <= SIGRTMAX; ++number) {
    SCOPED_TRACE(Name(number));
    struct sigaction now {};
    if (sigaction(number, nullptr, &now) != 0) {
      // Only the C library's own, kept from everyone below SIGRTMIN.
      EXPECT_LT(number, SIGRTMIN);
      EXPECT_GT(number, SIGSYS);
      continue;
    }
    ++looked_at;
    const bool ignored = now.sa_handler == SIG_IGN;
    const bool handled = !ignored && now.sa_handler != SIG_DFL;
    switch (DefaultOf(number)) {
      case Default::kEnds:
        // A write to a closed pipe or past the size limit fails instead.
        if (number == SIGPIPE || number == SIGXFSZ)
          EXPECT_TRUE(ignored);
        else
          EXPECT_TRUE(handled) << "left to end the process";
        break;
      case Default::kHarmless:
      case Default::kFault:  // platform/fatal_signals' own (or a sanitizer's)
      case Default::kNeverCaught:
        EXPECT_EQ(now.sa_handler, before[number].sa_handler) << "taken over";
        break;
    }
  }
  EXPECT_EQ(looked_at, SIGRTMAX - (SIGRTMIN - SIGSYS - 1));
  for (int number = 1; number <= SIGRTMAX; ++number) sigaction(number, &before[number], nullptr);
}

}  // namespace
