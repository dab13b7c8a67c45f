#pragma once
// What a run leaves behind: the record file, the screenshot, the summary line, and the reason
// when it ended short.
#include "app/exit_status.h"
#include "app/options.h"
#include "app/run_record.h"
#include "station/station_control.h"

// Opens --record when given; false, with the reason written, when it cannot be written.
bool OpenRecordFile(const Options& options, RunRecord& record);

// After the message loop: saves --screenshot, writes why the run ended short or the record
// failed, prints the summary, and returns the program's exit status.
// Closes the record first: a write error that shows only then still counts.
ExitStatus FinishRun(const Options& options, RunRecord& record, bool source_ended,
                     StationControl& station);
