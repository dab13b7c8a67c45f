#pragma once
// One deadline for the whole test: the time ctest gives it (autozoom_add_test's TIMEOUT, handed
// down as AUTOZOOM_TEST_TIMEOUT) less a margin to report what the test saw, from the start of the
// test's process (ctest runs each test in a process of its own). Every hang guard takes its share
// of what is left, so guards that add up cannot outlast ctest's limit and a hang is told by the
// test itself.
#include <chrono>

namespace test_deadline {

// What is left of the test's time; a long time when no limit was handed down.
std::chrono::milliseconds Left();

// `wanted`, or what is left of the test's time when that is less.
std::chrono::milliseconds Share(std::chrono::milliseconds wanted);

}  // namespace test_deadline
