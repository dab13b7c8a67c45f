/*
 * Stands at both ends of a run and works on the same RunRecord each time. OpenRecordFile gathers
 * the settings row, opens the record and returns a status only when the run cannot start; an empty
 * optional means go on. FinishRun closes the record and collects how the run ended in one RunEnd,
 * from which the exit status and the messages about the source and the record come.
 */
#include "app/run_report.h"

#include <unistd.h>

#include <climits>

#include "cardlib/kxconfig.h"
#include "platform/application.h"
#include "platform/log.h"
#include "platform/signals.h"

namespace {

// What the run counts with, for the runs file beside the record (RecordFile::kRunsHeader).
std::string RunSettings(const Options& options, const char* version) {
  char host[HOST_NAME_MAX + 1] = "";
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  // gethostname need not terminate a name it had to cut short, so the last byte is set here.
  host[HOST_NAME_MAX] = '\0';
  const analysis::Tuning& tuning = options.tuning;
  std::string row;
  // The order is that of RecordFile::kRunsHeader after its run column, twelve fields from host to
  // settle_frames. A column added there needs its value at the same place here.
  for (const std::string& field :
       {std::string(host), std::to_string(getpid()), std::string(version), options.config,
        options.source, options.serial, std::string(options.auto_mode ? "1" : "0"),
        std::to_string(tuning.band.lower), std::to_string(tuning.band.upper),
        std::to_string(tuning.threshold), std::to_string(options.pulse_length.count()),
        std::to_string(tuning.settle_frames)}) {
    if (!row.empty()) row += ',';
    row += RecordFile::CsvField(field);
  }
  return row;
}

const char* TurnName(RecordFile::Turn turn) {
  switch (turn) {
    case RecordFile::Turn::Hour:
      return "hour";
    case RecordFile::Turn::Day:
      return "day";
    case RecordFile::Turn::Month:
      return "month";
    case RecordFile::Turn::Year:
      return "year";
    // Has no word of its own: OpenRecordFile picks the other message before it would ask for one.
    case RecordFile::Turn::Never:
      break;
  }
  return "";
}

}  // namespace

std::optional<ExitStatus> OpenRecordFile(const Options& options, const char* version,
                                         RunRecord& record) {
  if (options.record.empty()) return std::nullopt;
  // A header that could not be written does not lead in here: OpenRecord returns true for it, and
  // later rows try the file again.
  if (!record.OpenRecord(options.record, RunSettings(options, version))) {
    LogFormat(LogPriority::Error, "%s: cannot write %s: %s\n", kProgramName,
              record.RecordName().c_str(), record.RecordError().c_str());
    // No restart makes a FIFO a file, or another station's record this one's.
    return DecideExitStatus({.usage_error = record.RecordUnfit(), .start_failed = true});
  }
  // A name without fields is used as given, so there is nothing to tell. One with only minutes or
  // seconds gives Turn::Never and the first message; one with a day and an hour gives the second,
  // with "hour".
  if (options.record.find('%') != std::string::npos) {
    const RecordFile::Turn turn = record.RecordNewFileEvery();
    if (turn == RecordFile::Turn::Never)
      LogFormat(LogPriority::Info, "%s: recording to %s for the whole run\n", kProgramName,
                record.RecordName().c_str());
    else
      LogFormat(LogPriority::Info, "%s: recording to %s; a new file at each %s's turn (UTC)\n",
                kProgramName, record.RecordName().c_str(), TurnName(turn));
  }
  return std::nullopt;
}

ExitStatus FinishRun(const Options& options, RunRecord& record, bool source_ended,
                     StationControl& station) {
  // The station is asked for a picture only when a name was given; no name is no failure.
  const bool screenshot_failed =
      !options.screenshot.empty() && !station.SaveScreenshot(options.screenshot);
  if (screenshot_failed)
    LogFormat(LogPriority::Error, "%s: cannot write the screenshot %s\n", kProgramName,
              options.screenshot.c_str());
  // Comes before RunEnd is filled, since closing can still turn RecordOk false. The result is read
  // from RecordOk below, which stays true when no record was asked for.
  record.CloseRecord();
  const RunEnd end{.frame_limit = options.frames,
                   .frames_handled = record.FramesHandled(),
                   .source_ended = source_ended,
                   .headless = Application->Headless(),
                   .stopped_by_signal = LastTerminationSignal() != 0,
                   .record_failed = !record.RecordOk(),
                   .screenshot_failed = screenshot_failed};
  if (SourceEndedEarly(end)) {
    // A limit of 0 means none, so the other message leaves out the total.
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
  // The figures live in RunRecord, not in the file, so the summary is complete after closing and
  // is printed for a failed run too.
  LogOutput(record.Summary());
  return DecideExitStatus(end);
}
