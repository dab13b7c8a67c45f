#pragma once
// Messages for whoever runs the station: one line each on standard error. Under systemd, when
// standard error is the journal's own stream, every line carries its priority for the journal.
#include <string_view>

// syslog's numbers, which the journal reads from a "<N>" at the start of a line.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

// Writes `text` and a newline to standard error in one write (a newline that ends `text` is
// that newline). Under the journal each of its lines
// gets the prefix, so a usage text that follows an error stays an error.
void LogMessage(LogPriority priority, std::string_view text);
// The same, formatted like printf.
void LogFormat(LogPriority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The run's summary on standard output, as info.
void LogOutput(std::string_view text);

// The lines as they go out on `fd`: with prefixes when `fd` is the stream JOURNAL_STREAM names
// (its device and inode), as systemd sets it for a service's standard output and error.
void WriteLogLines(int fd, LogPriority priority, std::string_view text);
bool IsJournalStream(int fd);
