#include "app/station_start.h"

#include "app/options.h"
#include "app/start_advice.h"
#include "cardlib/kxconfig.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "station/Unit1.h"

StationControl* StartStation(const std::string& source, const StationSettings& settings) {
  try {
    Application->CreateForm(Form1, settings);
    return Form1;
  } catch (const Exception& e) {
    // A start given up for SIGINT or SIGTERM is the end the operator asked for, not a fault.
    if (LastTerminationSignal() != 0) return nullptr;
    Application->ShowException(e);
  }
  // The station's own message says only that the card failed; the operator needs to know what
  // to fix.
  const std::string reason = kxLastError();
  if (reason.empty()) return nullptr;
  LogFormat(LogPriority::Error, "%s: %s: %s\n", kProgramName, source.c_str(), reason.c_str());
  const std::string advice = StartFailureAdvice(kxLastErrorKind());
  if (!advice.empty()) LogFormat(LogPriority::Error, "%s: %s\n", kProgramName, advice.c_str());
  return nullptr;
}
