/*
 * Looks up how long a wait lasts: its row in a fixed table gives the default, and the environment
 * variable may shorten it. Of reads the variable and hands it to Parse, which checks every entry,
 * not just the wanted one, so a mistake in another wait's entry is reported too.
 */
#include "cardlib/waits.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace waits {
namespace {

using std::chrono::milliseconds;

struct Row {
  Wait wait;
  std::string_view name;
  milliseconds product;
};

// `product` is both the default and the upper limit that Parse accepts.
constexpr std::array kTable{
    Row{Wait::kStall, "stall", milliseconds(5000)},
    Row{Wait::kStart, "start", milliseconds(5000)},
    Row{Wait::kDecodeIdle, "decode-idle", milliseconds(5000)},
    Row{Wait::kDecodeProcessor, "decode-processor", milliseconds(2000)},
    Row{Wait::kReopen, "reopen", milliseconds(1000)},
    Row{Wait::kStatus, "status", milliseconds(5000)},
};

const Row& RowOf(Wait wait) {
  for (const Row& row : kTable)
    if (row.wait == wait) return row;
  return kTable[0];
}

// "300ms", "2s": a whole number and its unit.
bool ParseLength(std::string_view text, milliseconds* length) {
  long long value = 0;
  // Stops at the first character that is no digit, and the rest must be exactly the unit: "1.5s"
  // leaves ".5s" and is refused.
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end == text.data()) return false;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (unit == "ms") {
    *length = milliseconds(value);
  } else if (unit == "s") {
    *length = std::chrono::seconds(value);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// For "stall=300ms,start=2s" and kStart, the first entry is checked and passed over, the second
// gives 2000 ms. Of two valid entries for one wait the later wins.
milliseconds Parse(std::string_view text, Wait wait, std::string* error) {
  const Row& wanted = RowOf(wait);
  milliseconds length = wanted.product;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t equals = entry.find('=');
    const std::string_view name = entry.substr(0, equals);
    const Row* row = nullptr;
    for (const Row& candidate : kTable)
      if (candidate.name == name) row = &candidate;
    milliseconds value{};
    if (equals == std::string_view::npos || !row ||
        !ParseLength(entry.substr(equals + 1), &value) || value <= milliseconds::zero() ||
        value > row->product) {
      // The first bad entry is kept, so `error` should come in empty. Later entries are still
      // read.
      if (error->empty()) error->assign(entry);
      continue;
    }
    if (row == &wanted) length = value;
  }
  return length;
}

// The length is worked out at each call, but the message appears once per process, even if the
// variable later holds a different mistake.
milliseconds Of(Wait wait) {
  const char* text = std::getenv(kVariable);
  if (!text) return RowOf(wait).product;
  std::string error;
  const milliseconds length = Parse(text, wait, &error);
  if (!error.empty()) {
    // Said once: a test that meant to shorten a wait learns why it did not.
    static std::once_flag said;
    std::call_once(said, [&] {
      std::fprintf(stderr,
                   "autozoom: %s: '%s' is not NAME=LENGTH (ms or s, above zero, at most the "
                   "default) of a known wait; the default stays\n",
                   kVariable, error.c_str());
    });
  }
  return length;
}

// Whole seconds are said as seconds, anything else in milliseconds: 2000 gives "2 seconds", 1500
// gives "1500 ms".
std::string Said(milliseconds length) {
  if (length == std::chrono::seconds(1)) return "1 second";
  if (length.count() % 1000 == 0) return std::to_string(length.count() / 1000) + " seconds";
  return std::to_string(length.count()) + " ms";
}

}  // namespace waits
