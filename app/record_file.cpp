#include "app/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

RecordFile::~RecordFile() {
  Close();
}

std::string RecordFile::NameFor(const std::string& pattern, WallClock::time_point now) {
  if (pattern.find('%') == std::string::npos) return pattern;
  const std::time_t seconds = WallClock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // strftime gives 0 both for no room and for an empty result: grow until it fits.
  for (std::size_t room = pattern.size() + 64; room <= 64 * 1024; room *= 4) {
    std::vector<char> name(room);
    const std::size_t size = std::strftime(name.data(), room, pattern.c_str(), &utc);
    if (size > 0) return std::string(name.data(), size);
  }
  return pattern;
}

RecordFile::Result RecordFile::Open(WallClock::time_point now) {
  name_ = NameFor(pattern_, now);
  name_second_ = static_cast<long long>(WallClock::to_time_t(now));
  return OpenNamed(name_);
}

RecordFile::Result RecordFile::OpenNamed(const std::string& name) {
  Close();
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return {Outcome::Refused, Reason(errno)};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    return {Outcome::Refused, Reason(error)};
  }
  fd_ = fd;
  // Devices (/dev/null, /dev/full) have no first line to check; they take the header like an
  // empty file.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    size_ = 0;
    return WriteAll(kHeader);
  }
  std::string first(kHeader.size(), '\0');
  const ssize_t got = pread(fd, first.data(), first.size(), 0);
  if (got != static_cast<ssize_t>(first.size()) || first != kHeader) {
    Close();
    std::string header(kHeader.substr(0, kHeader.size() - 1));
    return {Outcome::Refused,
            "it holds something other than this station's record (its first "
            "line is not \"" +
                header + "\"); give another file"};
  }
  size_ = st.st_size;
  return {};
}

RecordFile::Result RecordFile::WriteAll(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : ENOSPC;
    // Part of a row may have gone in: the file ends with the last whole one. Devices cannot be
    // cut back, and nothing was kept there anyway.
    if (written > 0 && ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      // Nothing more to do: the next opening finds the file as it is.
    }
    // Opened again next time: the header, the name and the size are then looked at afresh.
    Close();
    return {Outcome::Failed, Reason(error)};
  }
  size_ += static_cast<long long>(written);
  return {};
}

RecordFile::Result RecordFile::Append(std::string_view rows, WallClock::time_point now) {
  const auto second = static_cast<long long>(WallClock::to_time_t(now));
  if (second != name_second_) {
    name_second_ = second;
    std::string name = NameFor(pattern_, now);
    if (name != name_) {
      Close();
      name_ = std::move(name);
    }
  }
  if (fd_ < 0) {
    Result opened = OpenNamed(name_);
    // Mid-run, a file that cannot be had is one more failed write: the run goes on.
    if (opened.outcome != Outcome::Written) return {Outcome::Failed, std::move(opened.reason)};
  }
  return WriteAll(rows);
}

std::string RecordFile::Close() {
  return CloseDescriptor(std::exchange(fd_, -1));
}
