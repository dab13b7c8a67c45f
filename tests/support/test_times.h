#pragma once
// Shortens the station's waits for one test: the card library's and the program's
// (cardlib/waits.h names them and keeps their defaults), for this process and the programs it
// starts. For waits whose length is not what the test is about.
#include <cstdlib>

class TestTimes {
 public:
  // The variable cardlib/waits.h reads.
  static constexpr const char* kVariable = "AUTOZOOM_TEST_TIMES";

  // `times` as "stall=300ms,start=2s"; set before the part that waits is started.
  explicit TestTimes(const char* times) { setenv(kVariable, times, 1); }
  ~TestTimes() { unsetenv(kVariable); }
  TestTimes(const TestTimes&) = delete;
  TestTimes& operator=(const TestTimes&) = delete;
};
