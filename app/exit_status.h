#pragma once
// The program's exit status, decided in one place from how the run ended.

// What the shell sees; docs/OPERATING.md and the manual page promise these numbers.
enum class ExitStatus : int {
  Normal = 0,       // window closed, --frames reached, or a signal that asks for an orderly end
  FailedStart = 1,  // the station could not start, or writing the record or screenshot failed
  Usage = 2,        // wrong options
  SourceEnded = 3,  // the source ended before --frames, or ended with no window to look at
};

struct RunEnd {
  bool usage_error = false;
  bool start_failed = false;
  long long frame_limit = 0;  // --frames; 0: none
  long long frames_handled = 0;
  bool source_ended = false;
  bool headless = false;
  bool stopped_by_signal = false;
  bool record_failed = false;      // a write to the record file failed, during the run or at close
  bool screenshot_failed = false;  // --screenshot could not be written
};

ExitStatus DecideExitStatus(const RunEnd& end);

// True when the run stopped short because its source ran dry: the reason is then worth a line.
bool SourceEndedEarly(const RunEnd& end);
