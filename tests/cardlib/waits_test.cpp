/*
 * Checks the waits that a test may shorten through an environment variable. Parse turns the
 * variable's text into the length of one wait, Of does so with the variable as it stands at the
 * call, and Said words a length for messages. The tests take them in that order, each with exact
 * values.
 */
#include "cardlib/waits.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_times.h"

namespace {

using std::chrono::milliseconds;
using waits::Wait;

// A wait that the text does not name, or whose entry is refused, keeps its default: 5000 ms for a
// stall, 1000 ms for a reopening. An entry needs a known name and a whole number above zero with
// its unit, and may reach the default but not pass it.
TEST(Waits, ATestShortensOnlyWhatItNamesAndNeverLengthens) {
  const struct {
    const char* text;
    Wait wait;
    milliseconds length;
    const char* error;  // the entry refused, or "" when all were taken
  } cases[] = {
      {"", Wait::kStall, milliseconds(5000), ""},
      {"stall=300ms", Wait::kStall, milliseconds(300), ""},
      {"stall=300ms", Wait::kStart, milliseconds(5000), ""},
      {"start=2s,stall=300ms", Wait::kStart, milliseconds(2000), ""},
      {"start=2s,stall=300ms", Wait::kStall, milliseconds(300), ""},
      {"decode-idle=500ms", Wait::kDecodeIdle, milliseconds(500), ""},
      {"decode-processor=500ms", Wait::kDecodeProcessor, milliseconds(500), ""},
      {"reopen=200ms", Wait::kReopen, milliseconds(200), ""},
      {"status=250ms", Wait::kStatus, milliseconds(250), ""},
      // The defaults themselves, and one past them.
      {"stall=5000ms", Wait::kStall, milliseconds(5000), ""},
      {"stall=5001ms", Wait::kStall, milliseconds(5000), "stall=5001ms"},
      {"reopen=2s", Wait::kReopen, milliseconds(1000), "reopen=2s"},
      {"stall=0ms", Wait::kStall, milliseconds(5000), "stall=0ms"},
      {"stall=-1s", Wait::kStall, milliseconds(5000), "stall=-1s"},
      {"stall=300", Wait::kStall, milliseconds(5000), "stall=300"},
      {"stall=1.5s", Wait::kStall, milliseconds(5000), "stall=1.5s"},
      {"stall", Wait::kStall, milliseconds(5000), "stall"},
      {"stal=300ms", Wait::kStall, milliseconds(5000), "stal=300ms"},
      // A bad entry spoils only itself.
      {"stal=300ms,start=1s", Wait::kStart, milliseconds(1000), "stal=300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // New for each row, so that an entry refused in one row cannot show up in the next.
    std::string error;
    EXPECT_EQ(waits::Parse(c.text, c.wait, &error), c.length);
    EXPECT_EQ(error, c.error);
  }
}

TEST(Waits, TheVariableIsReadAtEachLook) {
  // The helper and the code each have their own constant; if the names differed, tests would set a
  // variable that nobody reads and wait at full length.
  EXPECT_STREQ(TestTimes::kVariable, waits::kVariable);
  EXPECT_EQ(waits::Of(Wait::kStatus), milliseconds(5000));
  {
    TestTimes times("status=250ms");
    EXPECT_EQ(waits::Of(Wait::kStatus), milliseconds(250));
  }
  // The end of the scope took the variable back, and a length kept from the look before would show
  // here as 250 ms.
  EXPECT_EQ(waits::Of(Wait::kStatus), milliseconds(5000));
}

// Whole seconds are said in seconds, with a singular for one; anything else stays in milliseconds,
// so 1500 does not become 1.5 seconds.
TEST(Waits, SaidInTheUnitOfTheMessages) {
  EXPECT_EQ(waits::Said(milliseconds(5000)), "5 seconds");
  EXPECT_EQ(waits::Said(milliseconds(1000)), "1 second");
  EXPECT_EQ(waits::Said(milliseconds(300)), "300 ms");
  EXPECT_EQ(waits::Said(milliseconds(1500)), "1500 ms");
}

}  // namespace
