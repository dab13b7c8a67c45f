#pragma once
// Whether a serial line is held exclusive (TIOCEXCL): what a restarted station would meet. As
// root the open is not refused, so the flag is read from the tty itself.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace line_exclusive {

// 1 exclusive (or refused as busy), 0 not, -1 cannot tell. Its own open and close are one more
// close the line's far end hears of.
inline int Of(const std::string& device) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY ? 1 : -1;
  int on = -1;
  if (ioctl(fd, TIOCGEXCL, &on) != 0) on = -1;
  close(fd);
  return on;
}

}  // namespace line_exclusive
