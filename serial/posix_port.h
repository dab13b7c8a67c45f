#pragma once
// A serial port on POSIX ttys: exclusive open, line settings checked by reading them back, reads
// ended by interval and total time-outs, writes bounded by a deadline, purge, and a wake-up that
// ends a read in progress. One reader thread and one writer thread may use a port at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace serial {

// An errno value and its text; code 0 means no error.
struct PortError {
  int code = 0;
  std::string message;
  explicit operator bool() const { return code != 0; }
};
// The one place where errno becomes an error of the port.
PortError ErrorFromErrno(int err);
// True for the errors of a device that is gone (unplugged, or the far end of the line closed):
// the port is useless from then on and must be opened anew.
bool DeviceGone(const PortError& error);
// Why a line could not be opened, in words that say what to mend: the system's text, and for
// the refusals that look alike (permissions, a device policy, a line held by someone else) which
// one it was.
std::string OpenFailureReason(const PortError& error);

enum class Parity : std::uint8_t { kNone, kOdd, kEven, kMark, kSpace };
// kOneAndHalf: the UART gives 1.5 stop bits when it sends 5 data bits with "two" stop bits.
enum class StopBits : std::uint8_t { kOne, kOneAndHalf, kTwo };

struct LineSettings {
  std::uint32_t baud = 0;
  unsigned data_bits = 8;
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;
  bool operator==(const LineSettings&) const = default;
};

// Read time-outs with the meaning serial drivers on Windows give them, in milliseconds: a read
// ends when more than `interval` passes between two bytes (once one has come), or when
// `multiplier` x bytes asked for + `constant` has passed since it began. A zero interval, or a
// zero multiplier with a zero constant, switches that limit off.
struct ReadTimeouts {
  std::uint32_t interval = 0;
  std::uint32_t multiplier = 0;
  std::uint32_t constant = 0;
  bool operator==(const ReadTimeouts&) const = default;
};

// The clock arithmetic of one read, kept apart from the I/O so that it can be tested alone.
class ReadTimer {
 public:
  using Clock = std::chrono::steady_clock;
  ReadTimer(const ReadTimeouts& timeouts, std::size_t asked, Clock::time_point start);
  void ByteArrived(Clock::time_point when) { last_byte_ = when; }
  // How long the read may still wait at `now` (zero: it ends now); nullopt: no limit at all.
  std::optional<Clock::duration> Remaining(Clock::time_point now) const;

 private:
  std::optional<Clock::time_point> total_deadline_;
  std::optional<Clock::duration> interval_;
  std::optional<Clock::time_point> last_byte_;
};

// An event that stays signalled once set, so that a wake-up given before the waiter starts to
// wait is not lost (an eventfd).
class WakeEvent {
 public:
  WakeEvent();  // on failure fd() is -1 and Signal does nothing
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  void Signal();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct ReadResult {
  std::size_t count = 0;  // bytes placed in the buffer
  bool woken = false;     // the wake event ended the read
  PortError error;
};

enum class WriteStatus {
  kDone,      // every byte left the output queue
  kRefused,   // the first write call failed: nothing was started
  kFailed,    // a later call failed: some bytes may be queued
  kTimedOut,  // bytes still queued or held at the deadline
};
struct WriteResult {
  WriteStatus status = WriteStatus::kDone;
  std::size_t accepted = 0;  // bytes the driver took (sent, or queued when not kDone)
  PortError error;
};

class PosixPort {
 public:
  PosixPort() = default;
  ~PosixPort();
  PosixPort(const PosixPort&) = delete;
  PosixPort& operator=(const PosixPort&) = delete;

  // Opens the device for reading and writing, without becoming its controlling terminal, and
  // takes it for this process alone (TIOCEXCL and a non-blocking flock).
  PortError Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The open descriptor, or -1: for writers that cannot go through this object (a signal handler).
  int Descriptor() const { return fd_; }
  // Linux keeps a pseudo-terminal at 8 data bits without parity whatever is asked.
  bool IsPseudoTerminal() const { return pseudo_terminal_; }

  PortError GetLineSettings(LineSettings* settings) const;
  // Applies the settings in raw mode with software flow control off, keeping hardware flow
  // control and the parity check as they were, and reads them back: a setting the driver did not
  // take is an error (EINVAL).
  PortError SetLineSettings(const LineSettings& settings);

  void SetReadTimeouts(const ReadTimeouts& timeouts) { timeouts_ = timeouts; }

  // Reads up to `size` bytes under the read time-outs; ends early when `wake_fd` (if not -1)
  // becomes readable. A tty that hung up reports EIO.
  ReadResult Read(void* buffer, std::size_t size, int wake_fd) const;
  // Writes the bytes and waits until they have left the output queue, up to the deadline.
  WriteResult Write(const void* data, std::size_t size, std::chrono::milliseconds allowance) const;
  // Drops what waits in the output queue (a write still held by flow control included).
  void PurgeOutput() const;

 private:
  int fd_ = -1;
  bool pseudo_terminal_ = false;
  ReadTimeouts timeouts_;
};

}  // namespace serial
