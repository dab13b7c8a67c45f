/*
 * Splits text into lines and sends them to standard error or standard output, putting a priority
 * prefix on each when the descriptor is the journal's stream. LogFormat formats and passes on to
 * LogMessage; LogMessage and LogOutput flush stdio first to keep the order, then share
 * WriteLogLines.
 */
#include "platform/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

bool IsJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  // The %c must find nothing: "8:1234" converts two values, while "8:1234x" converts three and is
  // refused.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

void WriteLogLines(int fd, LogPriority priority, std::string_view text) {
  const bool journal = IsJournalStream(fd);
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>', '\0'};
  std::string out;
  while (true) {
    const std::size_t end = text.find('\n');
    if (journal) out += prefix;
    out += text.substr(0, end);
    out += '\n';
    // For "a\nb\n" the second pass sees "b\n", where end + 1 equals the size, so no empty third
    // line follows. Empty text still gives one newline.
    if (end == std::string_view::npos || end + 1 == text.size()) break;
    text.remove_prefix(end + 1);
  }
  // Written whole at once: lines from two threads never mix, and none waits in a buffer.
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      return;  // a closed stream: nobody is left to tell
  }
}

void LogMessage(LogPriority priority, std::string_view text) {
  std::fflush(stderr);  // whatever went through stdio before comes first
  WriteLogLines(STDERR_FILENO, priority, text);
}

void LogFormat(LogPriority priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  // The measuring pass used up args, so this one reads the copy. The extra byte is the terminator,
  // written over the string's own.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  LogMessage(priority, text);
}

void LogOutput(std::string_view text) {
  std::fflush(stdout);
  WriteLogLines(STDOUT_FILENO, LogPriority::Info, text);
}
