/*
 * Reads a token from a file and hands it over only after the file's type, its permissions and the
 * text have passed. The checks use fstat on the open descriptor, so they concern the very file
 * that is read. On failure `error` has the reason and `token` keeps its old value.
 */
#include "app/control_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kMaxToken = 1024;

}  // namespace

bool ReadControlToken(const std::string& path, std::string& token, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat info {};
  std::string text;
  if (fstat(fd, &info) != 0) {
    error = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
  } else if ((info.st_mode & 077) != 0) {
    // Mode 0640 ends here, since 0640 & 077 is 040; 0600 gives 0 and goes on to be read.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = std::string("others than its owner may read or change it (mode ") + mode +
            "); make it the owner's alone: chmod 600 " + path;
  } else {
    // Holds the longest token and a CR LF: 1024 + 2 bytes.
    char buffer[kMaxToken + 2];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxToken + 1)
      text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0) error = std::strerror(errno);
  }
  close(fd);
  if (!error.empty()) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.size() > kMaxToken) {
    error = "needs one line of 1 to 1024 characters, the token";
    return false;
  }
  // A line break inside the text is caught here too, being below the blank.
  for (unsigned char c : text)
    if (c <= ' ' || c >= 0x7f) {
      error = "the token may hold printable characters only, no blanks";
      return false;
    }
  token = text;
  return true;
}
