#include "app/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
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
  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = file + ":" + std::to_string(number) + ": ";
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return where + "'" + std::string(line) + "' is not a key = value line";
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    const std::string key_text(key);
    const OptionRow* row = RowForKey(key);
    if (key.empty() || !row) return where + "unknown key '" + key_text + "'";
    if (row->command_line_only) return where + key_text + " belongs on the command line only";
    if (const auto it = first_line.find(key); it != first_line.end())
      return where + key_text + " is set again (first on line " + std::to_string(it->second) + ")";
    first_line.emplace(key_text, number);
    std::string error;
    if (row->value_name.empty()) {
      const int flag = FlagValue(value);
      if (flag < 0)
        return where + key_text + " needs true or false (or yes, no, on, off, 1, 0), not '" +
               std::string(value) + "'";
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
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return "cannot read " + path + ": " + std::strerror(errno);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int read_errno = errno;
  std::fclose(file);
  if (failed) return "cannot read " + path + ": " + std::strerror(read_errno);
  return ApplySettings(text, path, options);
}
