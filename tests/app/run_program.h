#pragma once
// Runs a program to its end with a hang guard, collecting its output and exit status.
#include <string>
#include <vector>

struct ProgramRun {
  int exit_code = -1;  // -1: killed by the hang guard or by a signal
  std::string out;
  std::string err;
};

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      int timeout_seconds = 90);
