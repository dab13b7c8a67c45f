#pragma once
// The run record's file: whole rows appended as they come, each ending in the run it belongs to,
// and beside it NAME.runs.csv with one row of settings per run. The name may hold strftime fields
// (taken in UTC, like the rows' times): they stamp the run at its start, and a new file begins
// only at the turn of the finest period the name holds, an hour at the finest.
// A file is never cut but for the part of a row this run failed to write: an empty one gets the
// header, one that starts with it is appended to, and any other file is refused. The file is
// locked for the run, so that a second station cannot write the same one.
#include <chrono>
#include <string>
#include <string_view>

class RecordFile {
 public:
  using WallClock = std::chrono::system_clock;
  static constexpr std::string_view kHeader =
      "frame,seconds,dark_pixels,pulse,time_utc,pulse_sent,run\n";
  // The header of records begun before rows named their run: continued with rows of its columns.
  static constexpr std::string_view kHeaderWithoutRun =
      "frame,seconds,dark_pixels,pulse,time_utc,pulse_sent\n";
  static constexpr std::string_view kRunsHeader =
      "run,host,pid,version,config,source,serial,auto,band_lower,band_upper,threshold,pulse_ms,"
      "settle_frames\n";

  enum class Outcome {
    Written,
    Failed,   // writing failed (full disk, file-size limit, ...): worth trying again later
    Refused,  // the file cannot be opened, or it holds something else
    Unfit,    // never a record: a FIFO, a socket, a terminal, standard output, another's record
  };
  struct Result {
    Outcome outcome = Outcome::Written;
    std::string reason;  // empty when written
  };
  // How often a name with time fields begins a new file during a run.
  enum class Turn { Never, Hour, Day, Month, Year };

  // `run_settings`: the fields of the run's row in NAME.runs.csv after its run (empty: no such
  // file is written).
  explicit RecordFile(std::string name_pattern, std::string run_settings = {})
      : pattern_(std::move(name_pattern)),
        run_settings_(std::move(run_settings)),
        turn_(TurnOf(pattern_)) {}
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Starts the run at `now` (its name in every row), opens the file named for it and makes sure
  // it starts with the header.
  Result Open(WallClock::time_point now);
  // Appends whole rows (each ending in a newline) to the file, first opening the next one when
  // the name's period turned. A write that fails part way is cut back while nobody else changed
  // the file since; else the cut row is ended before the next one.
  Result Append(std::string_view rows, WallClock::time_point now);
  // Empty, or why closing failed.
  std::string Close();
  // The name of the file written last (or to be written).
  const std::string& Name() const { return name_; }
  // The run's name in the rows: the time it began, in UTC.
  const std::string& Run() const { return run_; }
  Turn NewFileEvery() const { return turn_; }

  // The pattern's strftime fields filled in for `now`, in UTC.
  static std::string NameFor(const std::string& pattern, WallClock::time_point now);
  // The finest period among the pattern's fields; minutes and seconds only stamp the run.
  static Turn TurnOf(const std::string& pattern);
  // Where the runs of the record `name` are: lens1.csv -> lens1.runs.csv.
  static std::string RunsName(const std::string& name);
  // 2026-05-04T12:34:56.789Z
  static std::string UtcText(WallClock::time_point when);
  // A CSV field: quoted when it holds a comma, a quote or a line break.
  static std::string CsvField(std::string_view text);

 private:
  Result OpenNamed(const std::string& name);
  Result WriteRuns();
  Result WriteAll(std::string_view bytes);
  // The file changed under the station (cut by a rotation, or written by another): a header for
  // an emptied file, a newline for one that no longer ends with one.
  void LookAgain();

  std::string pattern_;
  std::string run_settings_;
  Turn turn_;
  std::string run_;
  std::string name_;
  std::string period_;  // the period `name_` was made for
  long long period_second_ = -1;
  int fd_ = -1;
  bool regular_ = false;
  bool run_column_ = true;    // rows of this file end with their run
  bool header_due_ = false;   // the header could not be written yet
  bool newline_due_ = false;  // the file ends inside a row
  long long end_ = -1;        // where this run's last write ended (regular files)
  std::string runs_written_;  // the file whose runs file has this run's row
};
