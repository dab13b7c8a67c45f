#include "app/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace {

std::string Reason(int error) {
  return std::strerror(error);
}

// Closes `fd` and reports why it failed, if it did.
std::string CloseDescriptor(int fd) {
  if (fd < 0 || close(fd) == 0) return {};
  return Reason(errno);
}

std::tm Utc(RecordFile::WallClock::time_point now) {
  const std::time_t seconds = RecordFile::WallClock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return utc;
}

// The period a name made at `now` belongs to, as text that changes at the period's turn.
std::string PeriodText(RecordFile::Turn turn, RecordFile::WallClock::time_point now) {
  const char* format = turn == RecordFile::Turn::Year    ? "%Y"
                       : turn == RecordFile::Turn::Month ? "%Y%m"
                       : turn == RecordFile::Turn::Day   ? "%Y%m%d"
                       : turn == RecordFile::Turn::Hour  ? "%Y%m%d%H"
                                                         : "";
  const std::tm utc = Utc(now);
  char text[32] = "";
  if (*format) std::strftime(text, sizeof text, format, &utc);
  return text;
}

// The same file as `fd`, when it is open.
bool SameFile(const struct stat& file, int fd) {
  struct stat other {};
  return fstat(fd, &other) == 0 && other.st_dev == file.st_dev && other.st_ino == file.st_ino;
}

// Why a file that opened is still no place for a record; empty when it is one.
std::string WhyUnfit(int fd, const struct stat& st) {
  if (S_ISFIFO(st.st_mode))
    return "it is a FIFO, which blocks the station once nobody reads it; give a regular file";
  if (S_ISSOCK(st.st_mode)) return "it is a socket; give a regular file";
  if (S_ISBLK(st.st_mode)) return "it is a block device; give a regular file";
  if (S_ISCHR(st.st_mode) && isatty(fd)) return "it is a terminal; give a regular file";
  // The summary goes there as well, and the shell's > writes it from its start.
  if (S_ISREG(st.st_mode) && (SameFile(st, STDOUT_FILENO) || SameFile(st, STDERR_FILENO)))
    return "it is the station's own output, where the summary and messages go; give another file";
  return {};
}

// The file's last byte is a newline (or it has none).
bool EndsWithNewline(int fd, off_t size) {
  char last = '\n';
  return size == 0 || (pread(fd, &last, 1, size - 1) == 1 && last == '\n');
}

}  // namespace

RecordFile::~RecordFile() {
  Close();
}

std::string RecordFile::NameFor(const std::string& pattern, WallClock::time_point now) {
  if (pattern.find('%') == std::string::npos) return pattern;
  const std::tm utc = Utc(now);
  // strftime gives 0 both for no room and for an empty result: grow until it fits.
  for (std::size_t room = pattern.size() + 64; room <= 64 * 1024; room *= 4) {
    std::vector<char> name(room);
    const std::size_t size = std::strftime(name.data(), room, pattern.c_str(), &utc);
    if (size > 0) return std::string(name.data(), size);
  }
  return pattern;
}

RecordFile::Turn RecordFile::TurnOf(const std::string& pattern) {
  Turn finest = Turn::Never;
  auto take = [&finest](Turn turn) {
    if (finest == Turn::Never || turn < finest) finest = turn;
  };
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] != '%') continue;
    // glibc's flags, width and E/O modifiers come before the field's letter.
    ++at;
    while (at < pattern.size() && std::strchr("_-0^#EO123456789", pattern[at])) ++at;
    if (at >= pattern.size()) break;
    const char field = pattern[at];
    if (std::strchr("HIklpPTRrcX", field)) {
      take(Turn::Hour);  // an hour's fields, or fields with the hour in them
    } else if (std::strchr("dejDFxaAuwUWV", field)) {
      take(Turn::Day);  // weeks too: their name changes at a day's turn
    } else if (std::strchr("mbBh", field)) {
      take(Turn::Month);
    } else if (std::strchr("YyCGg", field)) {
      take(Turn::Year);
    }
    // Minutes, seconds and %s stamp the run: a new file every minute was never asked for.
  }
  return finest;
}

std::string RecordFile::RunsName(const std::string& name) {
  constexpr std::string_view kCsv = ".csv";
  if (name.size() > kCsv.size() && name.ends_with(kCsv))
    return name.substr(0, name.size() - kCsv.size()) + ".runs.csv";
  return name + ".runs.csv";
}

std::string RecordFile::UtcText(WallClock::time_point when) {
  const auto since = when.time_since_epoch();
  const long long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  const std::tm utc = Utc(when);
  char text[40];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + size, sizeof text - size, ".%03lldZ", millis < 0 ? 0 : millis);
  return text;
}

std::string RecordFile::CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

RecordFile::Result RecordFile::Open(WallClock::time_point now) {
  run_ = UtcText(now);
  name_ = NameFor(pattern_, now);
  period_ = PeriodText(turn_, now);
  period_second_ = static_cast<long long>(WallClock::to_time_t(now));
  return OpenNamed(name_);
}

RecordFile::Result RecordFile::OpenNamed(const std::string& name) {
  Close();
  // Sockets cannot be opened at all: say what it is instead of "No such device or address".
  struct stat before {};
  if (stat(name.c_str(), &before) == 0 && S_ISSOCK(before.st_mode))
    return {Outcome::Unfit, WhyUnfit(-1, before)};
  // Not blocking: a FIFO must be refused, not waited on; no terminal becomes ours.
  const int fd =
      open(name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return {Outcome::Refused, Reason(errno)};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    return {Outcome::Refused, Reason(error)};
  }
  if (std::string why = WhyUnfit(fd, st); !why.empty()) {
    close(fd);
    return {Outcome::Unfit, std::move(why)};
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  regular_ = S_ISREG(st.st_mode);
  // One writer a file: a second station's rows would be mixed into this one's. Devices
  // (/dev/null, /dev/full) are shared by everyone and keep nothing.
  if (regular_ && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK)
      return {Outcome::Unfit, "another station writes it; give each station a record of its own"};
    return {Outcome::Refused, Reason(error)};
  }
  fd_ = fd;
  run_column_ = true;
  header_due_ = false;
  newline_due_ = false;
  end_ = -1;
  // Devices have no first line to check; they take the header like an empty file.
  if (!regular_ || st.st_size == 0) {
    header_due_ = true;
  } else {
    // Read once the file is locked: what it holds can no longer change under the check.
    std::string first(kHeader.size(), '\0');
    const ssize_t got = pread(fd, first.data(), first.size(), 0);
    const std::string_view read(first.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    if (read.starts_with(kHeader)) {
      run_column_ = true;
    } else if (read.starts_with(kHeaderWithoutRun)) {
      run_column_ = false;
    } else {
      Close();
      const std::string header(kHeader.substr(0, kHeader.size() - 1));
      return {Outcome::Refused,
              "it holds something other than this station's record (its first "
              "line is not \"" +
                  header + "\"); give another file"};
    }
    // A row cut off by a crash or a full disk must not be glued to this run's first.
    newline_due_ = !EndsWithNewline(fd, st.st_size);
    end_ = st.st_size;
  }
  Result runs = WriteRuns();
  if (runs.outcome != Outcome::Written) return runs;
  if (!header_due_) return {};
  return WriteAll({});
}

// The run's settings beside the record, once per file and run; rows name the run they belong to.
RecordFile::Result RecordFile::WriteRuns() {
  if (!regular_ || run_settings_.empty() || runs_written_ == name_) return {};
  const std::string runs_name = RunsName(name_);
  const int fd = open(runs_name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return {Outcome::Failed, runs_name + ": " + Reason(errno)};
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && st.st_size == 0) text = kRunsHeader;
  if (!EndsWithNewline(fd, st.st_size)) text += '\n';
  text += CsvField(run_) + "," + run_settings_ + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      const int error = n < 0 ? errno : ENOSPC;
      close(fd);
      return {Outcome::Failed, runs_name + ": " + Reason(error)};
    }
  }
  if (close(fd) != 0) return {Outcome::Failed, runs_name + ": " + Reason(errno)};
  runs_written_ = name_;
  return {};
}

void RecordFile::LookAgain() {
  if (!regular_) return;
  struct stat st {};
  if (fstat(fd_, &st) != 0 || st.st_size == end_) return;
  // Copied and truncated by a rotation: O_APPEND writes at the new end, without a hole; an
  // emptied file begins again with its header.
  if (st.st_size == 0) {
    header_due_ = true;
    run_column_ = true;
    newline_due_ = false;
    return;
  }
  newline_due_ = !EndsWithNewline(fd_, st.st_size);
}

RecordFile::Result RecordFile::WriteAll(std::string_view rows) {
  std::string bytes;
  if (newline_due_) bytes += '\n';
  if (header_due_) bytes += run_column_ ? kHeader : kHeaderWithoutRun;
  if (!run_column_) {
    bytes += rows;
  } else {
    // Each row ends with its run.
    for (std::size_t at = 0; at < rows.size();) {
      const std::size_t end = rows.find('\n', at);
      const std::size_t stop = end == std::string_view::npos ? rows.size() : end;
      bytes.append(rows.substr(at, stop - at));
      bytes += ',';
      bytes += run_;
      bytes += '\n';
      at = stop + 1;
    }
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : ENOSPC;
    if (written > 0 && regular_) {
      // Part of a row went in. It is cut back only while the file ends where this write left
      // it, so that nothing another wrote (or a rotation left) is ever cut; else the next
      // write ends the cut row first.
      const off_t at = lseek(fd_, 0, SEEK_CUR);
      struct stat st {};
      const bool ours = at >= static_cast<off_t>(written) && fstat(fd_, &st) == 0 &&
                        st.st_size == at && ftruncate(fd_, at - static_cast<off_t>(written)) == 0;
      if (ours) {
        end_ = at - static_cast<off_t>(written);
      } else {
        newline_due_ = true;
        end_ = -1;
      }
    }
    // The file stays open, and locked: the next row tries again.
    return {Outcome::Failed, Reason(error)};
  }
  newline_due_ = false;
  header_due_ = false;
  if (regular_) end_ = lseek(fd_, 0, SEEK_CUR);
  return {};
}

RecordFile::Result RecordFile::Append(std::string_view rows, WallClock::time_point now) {
  const auto second = static_cast<long long>(WallClock::to_time_t(now));
  if (turn_ != Turn::Never && second != period_second_) {
    period_second_ = second;
    std::string period = PeriodText(turn_, now);
    if (period != period_) {
      period_ = std::move(period);
      std::string name = NameFor(pattern_, now);
      if (name != name_) {
        Close();
        name_ = std::move(name);
      }
    }
  }
  if (fd_ < 0) {
    Result opened = OpenNamed(name_);
    // Mid-run, a file that cannot be had is one more failed write: the run goes on.
    if (opened.outcome != Outcome::Written) return {Outcome::Failed, std::move(opened.reason)};
  } else {
    LookAgain();
    if (Result runs = WriteRuns(); runs.outcome != Outcome::Written) return runs;
  }
  return WriteAll(rows);
}

std::string RecordFile::Close() {
  return CloseDescriptor(std::exchange(fd_, -1));
}
