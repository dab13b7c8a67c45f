#pragma once
// What a run leaves behind: the record file, the screenshot, the summary line, and the reason
// when it ended short.
#include <optional>

#include "app/exit_status.h"
#include "app/options.h"
#include "app/run_record.h"
#include "station/station_control.h"

// Opens --record when given, with the run's settings beside it; when it cannot be written, the
// reason is written and the exit status returned (2 for a file that can be no record). A name
// with time fields is told at the start, with how often it begins a new file.
std::optional<ExitStatus> OpenRecordFile(const Options& options, const char* version,
                                         RunRecord& record);

// After the message loop: saves --screenshot, writes why the run ended short or the record
// failed, prints the summary, and returns the program's exit status.
// Closes the record first: a write error that shows only then still counts.
ExitStatus FinishRun(const Options& options, RunRecord& record, bool source_ended,
                     StationControl& station);
