/*
 * Polls the card library's state of the source and turns it into messages, calls to the station
 * and, if asked, the end of the run. Each look passes on pending warnings, then compares the stall
 * flag with the last one, then checks for the end. The flags kept between looks make each change
 * count once, and State hands them out.
 */
#include "app/source_watch.h"

#include <utility>

#include "app/options.h"
#include "cardlib/kxconfig.h"
#include "platform/application.h"
#include "platform/log.h"

SourceWatch::SourceWatch(bool stop_at_end, std::string source, StationControl& station)
    : stop_at_end_(stop_at_end), source_(std::move(source)), station_(station) {}

void SourceWatch::TellWarnings() {
  // An empty string ends the loop, so several waiting warnings all come out in one look.
  for (std::string warning = kxSourceWarning(); !warning.empty(); warning = kxSourceWarning())
    LogFormat(LogPriority::Warning, "%s: %s\n", kProgramName, warning.c_str());
}

void SourceWatch::Look() {
  TellWarnings();
  CheckFrames();
  // Once the end is noted, later looks still pass on warnings and stalls but do not report the end
  // again.
  if (ended_ || kxSourceEnded() == 0) return;
  ended_ = true;
  if (stop_at_end_) {
    Application->Terminate();
  } else {
    LogFormat(LogPriority::Warning, "%s: the source ended: %s: %s\n", kProgramName, source_.c_str(),
              kxLastError());
  }
}

// Said once when the frames stop and once when they come back, whatever the source does in
// between (it is opened again every second after a failure).
void SourceWatch::CheckFrames() {
  const bool stalled = kxSourceStalled() != 0;
  // Readings of 0, 1, 1, 0 give one warning, one return message and one recovery.
  if (stalled == stalled_) return;
  stalled_ = stalled;
  if (stalled) {
    const std::string problem = kxSourceProblem();
    LogFormat(LogPriority::Warning, "%s: no frames are arriving from %s%s\n", kProgramName,
              source_.c_str(), problem.empty() ? "" : (": " + problem).c_str());
    station_.FramesStopped("no frames are arriving from " + source_);
  } else {
    LogFormat(LogPriority::Info, "%s: frames are arriving again from %s\n", kProgramName,
              source_.c_str());
    ++recoveries_;
    station_.FramesBack();
  }
}
