#pragma once
// Runs a program to its end with a hang guard, collecting its output and exit status.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ProgramRun {
  int exit_code = -1;  // -1: killed by the hang guard or by a signal
  int signal = 0;      // the signal that ended it, when one did (not the hang guard's)
  std::string out;
  std::string err;
};

// `during`, when given, runs on a thread of its own while the program runs, with its process id;
// the program is not reaped before `during` has returned, so the id stays the program's for as
// long as `during` may signal it. The hang guard is `timeout_seconds` or what is left of the
// test's time, whichever is less.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      int timeout_seconds = 90, const std::function<void(pid_t)>& during = nullptr);
