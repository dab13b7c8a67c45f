// The advice after a failed start follows the card library's kind of error, whatever its words.
#include <gtest/gtest.h>

#include "app/start_advice.h"
#include "cardlib/kxconfig.h"

namespace {

TEST(StartFailureAdvice, OnlyAMissingPermissionSendsTheOperatorToTheVideoGroup) {
  const struct {
    int kind;
    const char* advice;
  } cases[] = {
      {kxeNone, ""},
      {kxeNotFound, ""},
      {kxePermission, "to use a capture device, add yourself to the video group"},
      {kxeBusy, ""},
      {kxeUnreadable, ""},
      {kxeOther, ""},
      {-1, ""},
      {99, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StartFailureAdvice(c.kind), c.advice) << c.kind;
}

}  // namespace
