#pragma once
// The settings file (--config): the command line's long options as `key = value` lines, read
// through the same table, so a file takes exactly what the command line takes.
#include <string>
#include <string_view>

#include "app/options.h"

// Sets `options` from the text of a settings file called `file` (for the messages). Returns ""
// when every line was taken, else "FILE:LINE: ..." naming the key. A line is blank, a comment
// (its first non-blank character is '#'), or `key = value` with blanks allowed around both; the
// value runs to the end of the line, '#' and blanks inside it included. A flag takes true, yes,
// on or 1 (set) and false, no, off or 0 (left as it is). A key may be set once. Lines end with
// LF, CR LF or CR; a UTF-8 byte-order mark before the first is skipped; a NUL byte or a line
// over 4096 bytes is refused.
std::string ApplySettings(std::string_view text, const std::string& file, Options& options);
// Reads the file and applies it; "" or what went wrong, the file named. Only a regular file of
// at most 64 KB is read: a FIFO, a device or a directory is refused without waiting on it.
std::string ApplySettingsFile(const std::string& path, Options& options);
