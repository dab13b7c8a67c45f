#include "app/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace {

// A settings file is a few dozen short lines; these keep a wrong path (a device, a log, a
// disk image) from being read without end or echoed back whole.
constexpr std::size_t kMostFileBytes = 64 * 1024;
constexpr std::size_t kMostLineBytes = 4096;  // a path or a URI, with room to spare
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The next line of `text` and what follows it; a line ends at LF, CR LF or a lone CR.
std::string_view TakeLine(std::string_view& text) {
  const std::size_t end = text.find_first_of("\r\n");
  const std::string_view line = text.substr(0, end);
  std::size_t skip = end == std::string_view::npos ? text.size() : end + 1;
  if (end != std::string_view::npos && text[end] == '\r' && skip < text.size() &&
      text[skip] == '\n')
    ++skip;
  text.remove_prefix(skip);
  return line;
}

// What kind of file it is when it is not a regular one; "" for a regular file.
std::string NotRegular(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
  return "not a regular file";
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

const OptionRow* RowForKey(std::string_view key) {
  for (const OptionRow& row : OptionTable())
    if (row.name.substr(0, 2) == "--" && row.name.substr(2) == key) return &row;
  return nullptr;
}

// -1: not a flag's value.
int FlagValue(std::string_view value) {
  for (const char* yes : {"true", "yes", "on", "1"})
    if (value == yes) return 1;
  for (const char* no : {"false", "no", "off", "0"})
    if (value == no) return 0;
  return -1;
}

}  // namespace

std::string ApplySettings(std::string_view text, const std::string& file, Options& options) {
  std::map<std::string, int, std::less<>> first_line;  // key -> the line that set it
  // An editor's byte-order mark would otherwise be part of the first key, and invisible.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::string_view whole_line = TakeLine(text);
    const std::string where = file + ":" + std::to_string(number) + ": ";
    if (whole_line.find('\0') != std::string_view::npos)
      return where + "a NUL byte: a settings file is text";
    if (whole_line.size() > kMostLineBytes)
      return where + "a line longer than " + std::to_string(kMostLineBytes) + " bytes";
    const std::string_view line = Trim(whole_line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return where + Quoted(line) + " is not a key = value line";
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    const std::string key_text(key);
    const OptionRow* row = RowForKey(key);
    if (key.empty() || !row) return where + "unknown key " + Quoted(key);
    if (row->command_line_only) return where + key_text + " belongs on the command line only";
    if (const auto it = first_line.find(key); it != first_line.end())
      return where + key_text + " is set again (first on line " + std::to_string(it->second) + ")";
    first_line.emplace(key_text, number);
    std::string error;
    if (row->value_name.empty()) {
      const int flag = FlagValue(value);
      if (flag < 0)
        return where + key_text + " needs true or false (or yes, no, on, off, 1, 0), not " +
               Quoted(value);
      if (flag == 1) row->take(*row, value, options, error);
      continue;
    }
    if (value.empty()) return where + key_text + " needs a value";
    if (!row->take(*row, value, options, error))
      return where + RefusedValue(*row, key_text, value, error);
  }
  return {};
}

std::string ApplySettingsFile(const std::string& path, Options& options) {
  const std::string failed = "cannot read " + path + ": ";
  // Looked at before it is opened: opening a device or a FIFO can wait, or do something.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return failed + std::strerror(errno);
  if (const std::string kind = NotRegular(status.st_mode); !kind.empty()) return failed + kind;
  // Non-blocking, and looked at again once open, in case the path was swapped in between.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed + std::strerror(errno);
  std::string text;
  std::string error;
  if (fstat(fd, &status) != 0) {
    error = failed + std::strerror(errno);
  } else if (const std::string kind = NotRegular(status.st_mode); !kind.empty()) {
    error = failed + kind;
  } else {
    // One byte past the limit tells a file that is too large, even one growing as it is read.
    char buffer[4096];
    while (text.size() <= kMostFileBytes) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = failed + std::strerror(errno);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (error.empty() && text.size() > kMostFileBytes)
      error = failed + "larger than " + std::to_string(kMostFileBytes / 1024) +
              " KB: a settings file is a few lines of key = value";
  }
  close(fd);
  if (!error.empty()) return error;
  return ApplySettings(text, path, options);
}
