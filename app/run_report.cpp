#include "app/run_report.h"

#include "cardlib/kxconfig.h"
#include "platform/application.h"
#include "platform/log.h"
#include "platform/signals.h"

bool OpenRecordFile(const Options& options, RunRecord& record) {
  if (options.record.empty() || record.OpenRecord(options.record)) return true;
  LogFormat(LogPriority::Error, "%s: cannot write %s: %s\n", kProgramName, options.record.c_str(),
            record.RecordError().c_str());
  return false;
}

ExitStatus FinishRun(const Options& options, RunRecord& record, bool source_ended,
                     StationControl& station) {
  const bool screenshot_failed =
      !options.screenshot.empty() && !station.SaveScreenshot(options.screenshot);
  if (screenshot_failed)
    LogFormat(LogPriority::Error, "%s: cannot write the screenshot %s\n", kProgramName,
              options.screenshot.c_str());
  record.CloseRecord();
  const RunEnd end{.frame_limit = options.frames,
                   .frames_handled = record.FramesHandled(),
                   .source_ended = source_ended,
                   .headless = Application->Headless(),
                   .stopped_by_signal = LastTerminationSignal() != 0,
                   .record_failed = !record.RecordOk(),
                   .screenshot_failed = screenshot_failed};
  if (SourceEndedEarly(end)) {
    if (end.frame_limit > 0) {
      LogFormat(LogPriority::Error, "%s: the source ended after %lld of %lld frames: %s: %s\n",
                kProgramName, end.frames_handled, end.frame_limit, options.source.c_str(),
                kxLastError());
    } else {
      LogFormat(LogPriority::Error, "%s: the source ended after %lld frames: %s: %s\n",
                kProgramName, end.frames_handled, options.source.c_str(), kxLastError());
    }
  }
  // The failure itself was told when it happened, with the file's name.
  if (end.record_failed)
    LogFormat(LogPriority::Error,
              "%s: the record is incomplete: %lld rows could not be written (%s)\n", kProgramName,
              record.RowsLost(), record.RecordError().c_str());
  LogOutput(record.Summary());
  return DecideExitStatus(end);
}
