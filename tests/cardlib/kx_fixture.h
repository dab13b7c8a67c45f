#pragma once
// Each test opens the card library on a source of its own and leaves it closed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cardlib/kxconfig.h"
#include "cardlib/kxlib.h"

namespace cardlib_test {

class KxTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void TearDown() override {
    kxExit();
    kxConfigureUnpaced(0);
  }

  // Configures and opens `source`; the caller checks the result with ASSERT_NO_FATAL_FAILURE.
  static void Open(const std::string& source, bool unpaced = false) {
    ASSERT_EQ(kxConfigureSource(source.c_str()), 0) << source << ": " << kxLastError();
    kxConfigureUnpaced(unpaced ? 1 : 0);
    ASSERT_EQ(kxInit(), 0) << source << ": " << kxLastError();
  }

  static double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

}  // namespace cardlib_test
