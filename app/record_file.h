#pragma once
// The run record's file: whole rows appended as they come, under a name that may hold strftime
// fields (taken in UTC, like the rows' times), so that a new file starts when the name changes.
// A file is never cut: an empty one gets the header, one that starts with it is appended to, and
// any other file is refused.
#include <chrono>
#include <string>
#include <string_view>

class RecordFile {
 public:
  using WallClock = std::chrono::system_clock;
  static constexpr std::string_view kHeader =
      "frame,seconds,dark_pixels,pulse,time_utc,pulse_sent\n";

  enum class Outcome {
    Written,
    Failed,   // writing failed (full disk, file-size limit, ...): worth trying again later
    Refused,  // the file cannot be opened, or it holds something else
  };
  struct Result {
    Outcome outcome = Outcome::Written;
    std::string reason;  // empty when written
  };

  explicit RecordFile(std::string name_pattern) : pattern_(std::move(name_pattern)) {}
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens the file named for `now` and makes sure it starts with the header.
  Result Open(WallClock::time_point now);
  // Appends whole rows (each ending in a newline) to the file named for `now`, opening it first
  // when the name changed or the last write failed. A write that fails part way is cut back, so
  // the file always ends with a whole row.
  Result Append(std::string_view rows, WallClock::time_point now);
  // Empty, or why closing failed.
  std::string Close();
  // The name of the file written last (or to be written).
  const std::string& Name() const { return name_; }

  // The pattern's strftime fields filled in for `now`, in UTC.
  static std::string NameFor(const std::string& pattern, WallClock::time_point now);

 private:
  Result OpenNamed(const std::string& name);
  Result WriteAll(std::string_view bytes);

  std::string pattern_;
  std::string name_;
  long long name_second_ = -1;  // the second `name_` was made for
  int fd_ = -1;
  long long size_ = 0;  // bytes of whole rows in the file
};
