#pragma once
// Every wait and limit the station keeps on the clock, with its product default, in one table. A
// test may shorten any of them for its process (and the programs it starts) with the test-only
// variable AUTOZOOM_TEST_TIMES, e.g. "stall=300ms,start=2s", so the suite tests behaviour, not the
// clock. Nothing else changes them; a value longer than the default is refused.
#include <chrono>
#include <string>
#include <string_view>

namespace waits {

enum class Wait {
  kStall,            // "stall": a live source open but quiet this long is opened again (5 s)
  kStart,            // "start": the wait for a source's first frame (5 s)
  kDecodeIdle,       // "decode-idle": a picture decoder using no processor time is stuck (5 s)
  kDecodeProcessor,  // "decode-processor": processor time a picture decode may use (2 s)
  kReopen,           // "reopen": a lost live source is opened again this often (1 s)
  kStatus,           // "status": the service's STATUS= is sent this often (5 s)
};

inline constexpr const char* kVariable = "AUTOZOOM_TEST_TIMES";

// The wait's length: its default, or what AUTOZOOM_TEST_TIMES sets for it (read at each call, so
// a test can set it before the part it starts).
std::chrono::milliseconds Of(Wait wait);

// The wait's length in `text` (the form of AUTOZOOM_TEST_TIMES), its default when `text` does
// not name it. A malformed entry, an unknown name, zero or a value above the default fills
// `error` and leaves the default.
std::chrono::milliseconds Parse(std::string_view text, Wait wait, std::string* error);

// A length as the station's messages say it: "5 seconds", "1 second", or "300 ms".
std::string Said(std::chrono::milliseconds length);

}  // namespace waits
