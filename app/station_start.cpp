#include "station_start.h"

#include <cstdio>

#include "Unit1.h"
#include "application.h"
#include "cardlib/kxconfig.h"
#include "exception.h"
#include "options.h"
#include "signals.h"
#include "start_advice.h"

bool StartStation(const std::string& source) {
  try {
    Application->CreateForm(Form1);
    return true;
  } catch (const Exception& e) {
    // A start given up for SIGINT or SIGTERM is the end the operator asked for, not a fault.
    if (LastTerminationSignal() != 0) return false;
    Application->ShowException(e);
  }
  // The station's own message says only that the card failed; the operator needs to know what
  // to fix.
  const std::string reason = kxLastError();
  if (reason.empty()) return false;
  std::fprintf(stderr, "%s: %s: %s\n", kProgramName, source.c_str(), reason.c_str());
  const std::string advice = StartFailureAdvice(kxLastErrorKind());
  if (!advice.empty()) std::fprintf(stderr, "%s: %s\n", kProgramName, advice.c_str());
  return false;
}
