#include "app/exit_status.h"

bool SourceEndedEarly(const RunEnd& end) {
  if (end.usage_error || end.start_failed) return false;  // no run to end
  if (end.stopped_by_signal) return false;                // the operator asked for the end
  // With --frames any other end before the count is the source's: a window closed early
  // counts too, as a run that was meant to count frames and did not.
  if (end.frame_limit > 0) return end.frames_handled < end.frame_limit;
  // Without a window nobody is looking at the last frame, so the end of a file is the run's.
  return end.source_ended && end.headless;
}

ExitStatus DecideExitStatus(const RunEnd& end) {
  if (end.usage_error) return ExitStatus::Usage;
  if (end.start_failed) return ExitStatus::FailedStart;
  // A short run says so first; a lost record or screenshot is reported but does not hide it.
  if (SourceEndedEarly(end)) return ExitStatus::SourceEnded;
  if (end.record_failed || end.screenshot_failed) return ExitStatus::FailedStart;
  return ExitStatus::Normal;
}
