#include "serial/posix_port.h"

// The kernel's termios2 carries any baud rate; <termios.h> cannot be included beside it.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

namespace serial {

namespace {

using Clock = std::chrono::steady_clock;

// Unix98 pseudo-terminal slaves, and the legacy BSD ones.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kLegacyPtySlaveMajor = 3;

// The line bits we set and read back.
constexpr tcflag_t kParityBits = PARENB | PARODD | CMSPAR;

tcflag_t SizeBits(unsigned data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

tcflag_t ParityBits(Parity parity) {
  switch (parity) {
    case Parity::kOdd:
      return PARENB | PARODD;
    case Parity::kEven:
      return PARENB;
    case Parity::kMark:
      return PARENB | CMSPAR | PARODD;
    case Parity::kSpace:
      return PARENB | CMSPAR;
    case Parity::kNone:
      break;
  }
  return 0;
}

// Standard rates keep their classic code, so that every tool reads them back; others go as
// BOTHER with the number itself.
tcflag_t BaudBits(std::uint32_t baud) {
  static constexpr struct {
    std::uint32_t rate;
    tcflag_t code;
  } kCodes[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& entry : kCodes)
    if (entry.rate == baud) return entry.code;
  return BOTHER;
}

timespec ToTimespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Waits for `events` on fd (and for the wake fd to become readable) up to `limit`.
// Returns the fd's revents, 0 on time-out, or -1 with errno; *woken tells the wake fd fired.
int WaitFor(int fd, short events, int wake_fd, std::optional<Clock::duration> limit, bool* woken) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};  // a negative fd is skipped
  timespec ts{};
  if (limit) ts = ToTimespec(*limit);
  int rc;
  do {
    rc = ppoll(fds, 2, limit ? &ts : nullptr, nullptr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  *woken = (fds[1].revents & POLLIN) != 0;
  return fds[0].revents;
}

}  // namespace

PortError ErrorFromErrno(int err) {
  if (err == 0) return {};
  char text[256] = {};
  // GNU strerror_r returns the text, which may or may not be in our buffer.
  const char* message = strerror_r(err, text, sizeof text);
  return PortError{err, message ? message : "Unknown error"};
}

std::string OpenFailureReason(const PortError& error) {
  const char* why = nullptr;
  switch (error.code) {
    case EACCES:
      why = "the device's owner, group and mode do not let this user open it";
      break;
    case EPERM:
      why = "a device policy forbids it: a service's DeviceAllow=";
      break;
    case EBUSY:
      why = "another program holds the line exclusively";
      break;
    case EWOULDBLOCK:
      why = "another station holds the line";
      break;
    default:
      break;
  }
  return why ? error.message + " (" + why + ")" : error.message;
}

bool DeviceGone(const PortError& error) {
  return error.code == EIO || error.code == ENXIO || error.code == ENODEV;
}

// ---- ReadTimer

ReadTimer::ReadTimer(const ReadTimeouts& timeouts, std::size_t asked, Clock::time_point start) {
  const std::uint64_t total_ms =
      std::uint64_t{timeouts.multiplier} * asked + std::uint64_t{timeouts.constant};
  if (timeouts.multiplier != 0 || timeouts.constant != 0)
    total_deadline_ = start + std::chrono::milliseconds(total_ms);
  if (timeouts.interval != 0) interval_ = std::chrono::milliseconds(timeouts.interval);
}

std::optional<ReadTimer::Clock::duration> ReadTimer::Remaining(Clock::time_point now) const {
  std::optional<Clock::duration> left;
  if (total_deadline_) left = *total_deadline_ - now;
  if (interval_ && last_byte_) {
    const Clock::duration gap_left = *interval_ - (now - *last_byte_);
    left = left ? std::min(*left, gap_left) : gap_left;
  }
  if (left && *left < Clock::duration::zero()) left = Clock::duration::zero();
  return left;
}

// ---- WakeEvent

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) close(fd_);
}

void WakeEvent::Signal() {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  ssize_t rc;
  do {
    rc = write(fd_, &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

// ---- PosixPort

PosixPort::~PosixPort() {
  Close();
}

PortError PosixPort::Open(const std::string& path) {
  Close();
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  // TIOCEXCL keeps other processes from opening the tty; flock also stops a second station run
  // by root, whom TIOCEXCL does not stop. A device that is no tty is left to the settings step.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY)) {
    const PortError error = ErrorFromErrno(errno);
    close(fd);
    return error;
  }
  struct stat st {};
  pseudo_terminal_ = false;
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
    const unsigned dev_major = major(st.st_rdev);
    pseudo_terminal_ = (dev_major >= kPtySlaveMajorFirst && dev_major <= kPtySlaveMajorLast) ||
                       dev_major == kLegacyPtySlaveMajor;
  }
  fd_ = fd;
  return {};
}

void PosixPort::Close() {
  if (fd_ < 0) return;
  // The exclusive flag lives on the tty, not on our descriptor: when someone else keeps the tty
  // open (the other end of a simulated line does), it would lock us out of our next open.
  ioctl(fd_, TIOCNXCL);
  close(fd_);
  fd_ = -1;
  pseudo_terminal_ = false;
}

PortError PosixPort::GetLineSettings(LineSettings* settings) const {
  termios2 t{};
  if (ioctl(fd_, TCGETS2, &t) != 0) return ErrorFromErrno(errno);
  settings->baud = t.c_ospeed;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      settings->data_bits = 5;
      break;
    case CS6:
      settings->data_bits = 6;
      break;
    case CS7:
      settings->data_bits = 7;
      break;
    default:
      settings->data_bits = 8;
      break;
  }
  const tcflag_t parity = t.c_cflag & kParityBits;
  if (!(parity & PARENB))
    settings->parity = Parity::kNone;
  else if (parity & CMSPAR)
    settings->parity = (parity & PARODD) ? Parity::kMark : Parity::kSpace;
  else
    settings->parity = (parity & PARODD) ? Parity::kOdd : Parity::kEven;
  if (!(t.c_cflag & CSTOPB))
    settings->stop_bits = StopBits::kOne;
  else
    settings->stop_bits = settings->data_bits == 5 ? StopBits::kOneAndHalf : StopBits::kTwo;
  return {};
}

PortError PosixPort::SetLineSettings(const LineSettings& settings) {
  // Baud 0 would hang the line up; 1.5 stop bits exist only at 5 data bits, where "two" stop
  // bits also mean 1.5, so 2 stop bits cannot be had there.
  const bool five = settings.data_bits == 5;
  if (settings.baud == 0 || settings.data_bits < 5 || settings.data_bits > 8 ||
      (settings.stop_bits == StopBits::kOneAndHalf && !five) ||
      (settings.stop_bits == StopBits::kTwo && five))
    return ErrorFromErrno(EINVAL);

  termios2 t{};
  if (ioctl(fd_, TCGETS2, &t) != 0) return ErrorFromErrno(errno);
  // Raw bytes both ways. Software flow control goes off: a fresh Linux tty has IXON on, and a
  // single 0x13 from the controller or line noise would then hold every later command. Hardware
  // flow control (CRTSCTS) and the parity check (INPCK) stay as the port had them.
  t.c_iflag &=
      ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CBAUD | CIBAUD | CSIZE | kParityBits | CSTOPB);
  t.c_cflag |= BaudBits(settings.baud) | CREAD | CLOCAL | SizeBits(settings.data_bits) |
               ParityBits(settings.parity) |
               (settings.stop_bits == StopBits::kOne ? tcflag_t{0} : tcflag_t{CSTOPB});
  t.c_ospeed = t.c_ispeed = settings.baud;
  // With O_NONBLOCK, VMIN 1 makes an empty queue read as EAGAIN, so 0 can only mean hang-up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (ioctl(fd_, TCSETS2, &t) != 0) return ErrorFromErrno(errno);

  // Drivers drop what they cannot do without a word: only the read-back tells.
  termios2 back{};
  if (ioctl(fd_, TCGETS2, &back) != 0) return ErrorFromErrno(errno);
  tcflag_t checked = CSTOPB;
  if (!pseudo_terminal_) checked |= CSIZE | kParityBits;
  if (back.c_ospeed != settings.baud || (back.c_cflag & checked) != (t.c_cflag & checked))
    return ErrorFromErrno(EINVAL);
  return {};
}

ReadResult PosixPort::Read(void* buffer, std::size_t size, int wake_fd) const {
  ReadResult result;
  auto* bytes = static_cast<unsigned char*>(buffer);
  ReadTimer timer(timeouts_, size, Clock::now());
  for (;;) {
    std::optional<Clock::duration> limit = timer.Remaining(Clock::now());
    if (limit && *limit == Clock::duration::zero()) return result;
    // Nothing asked for: only the time limit (or the wake-up) ends the read, never the data.
    const bool nothing_asked = size == 0;
    bool woken = false;
    const int revents = WaitFor(nothing_asked ? -1 : fd_, POLLIN, wake_fd, limit, &woken);
    if (revents < 0) {
      result.error = ErrorFromErrno(errno);
      return result;
    }
    if (woken) {
      result.woken = true;
      return result;
    }
    if (revents & POLLNVAL) {
      result.error = ErrorFromErrno(EBADF);
      return result;
    }
    if (revents == 0 || nothing_asked) continue;
    const ssize_t n = read(fd_, bytes + result.count, size - result.count);
    if (n > 0) {
      result.count += static_cast<std::size_t>(n);
      timer.ByteArrived(Clock::now());
      if (result.count == size) return result;
    } else if (n == 0) {
      // Readable yet nothing to read: the tty hung up (the device or the other end is gone).
      result.error = ErrorFromErrno(EIO);
      return result;
    } else if (errno != EAGAIN && errno != EINTR) {
      result.error = ErrorFromErrno(errno);
      return result;
    }
  }
}

WriteResult PosixPort::Write(const void* data, std::size_t size,
                             std::chrono::milliseconds allowance) const {
  WriteResult result;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const Clock::time_point deadline = Clock::now() + allowance;
  bool first_call = true;
  // A zero-length write is still made once: it reports a port that is gone.
  while (first_call || result.accepted < size) {
    const ssize_t n = write(fd_, bytes + result.accepted, size - result.accepted);
    const int err = errno;
    const bool was_first = first_call;
    first_call = false;
    if (n > 0 || (n == 0 && result.accepted == size)) {
      result.accepted += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && err != EAGAIN) {
      result.status = was_first ? WriteStatus::kRefused : WriteStatus::kFailed;
      result.error = ErrorFromErrno(err);
      return result;
    }
    // Output full or held by flow control: wait for room, up to the deadline.
    const Clock::duration left = deadline - Clock::now();
    bool woken = false;
    const int revents =
        left > Clock::duration::zero() ? WaitFor(fd_, POLLOUT, -1, left, &woken) : 0;
    if (revents < 0) {
      result.status = WriteStatus::kFailed;
      result.error = ErrorFromErrno(errno);
      return result;
    }
    if (revents == 0) {
      result.status = WriteStatus::kTimedOut;
      return result;
    }
  }
  // The write is complete when the bytes have left the output queue, not when the driver took
  // them. The check after the deadline counts too: a late look is no reason to fail.
  for (;;) {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
      result.status = WriteStatus::kFailed;
      result.error = ErrorFromErrno(errno);
      return result;
    }
    if (queued <= 0) return result;
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      result.status = WriteStatus::kTimedOut;
      return result;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(1)));
  }
}

void PosixPort::PurgeOutput() const {
  if (fd_ >= 0) ioctl(fd_, TCFLSH, TCOFLUSH);
}

}  // namespace serial
