#pragma once
// The far end of a serial line in tests and benchmarks: a pseudo-terminal whose slave the code
// under test opens by its path, while the test plays the other end on the master.
//
// Tests give the code under test a name of their own for the slave (a symbolic link in the test's
// folder, as udev's by-id names are), never the /dev/pts name itself: the kernel hands a freed
// /dev/pts number to the next pseudo-terminal opened on the machine, and code that keeps trying
// the name of a line taken away must not find another test's line there.
//
// By default the far end keeps a slave descriptor of its own, as a real line stays there when the
// port is closed: the code under test can close and reopen the slave, and the master never sees a
// hang-up. Tests that watch for the hang-up release it (ReleaseSlave).
//
// Every wait has a deadline and says whether it got what it waited for; nothing here blocks.
// No test framework inside: the benchmarks use it too.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

class PtyFarEnd {
 public:
  using Clock = std::chrono::steady_clock;
  using Milliseconds = std::chrono::milliseconds;

  // A generous bound for waits whose caller expects them to succeed.
  static constexpr Milliseconds kHangGuard{10000};

  // What a read brought: the bytes, whether the condition held before the deadline, and whether
  // the slave side was closed (every slave descriptor gone).
  struct Received {
    std::string bytes;
    bool done = false;
    bool hung_up = false;
  };

  // Opens a fresh pair; throws std::runtime_error when the system has none to give. With `link`,
  // the slave is reached by that name (a symbolic link made here, and removed first when the far
  // end goes).
  explicit PtyFarEnd(const std::string& link = {}) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      CloseMaster();
      throw std::runtime_error("no pseudo-terminal");
    }
    device_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_ < 0) {
      CloseMaster();
      throw std::runtime_error("cannot open " + device_);
    }
    path_ = device_;
    if (link.empty()) return;
    if (symlink(device_.c_str(), link.c_str()) != 0) {
      CloseMaster();
      ReleaseSlave();
      throw std::runtime_error("cannot link " + link + " to " + device_);
    }
    path_ = link_ = link;
  }
  ~PtyFarEnd() {
    if (!link_.empty()) unlink(link_.c_str());
    CloseMaster();
    ReleaseSlave();
  }
  PtyFarEnd(const PtyFarEnd&) = delete;
  PtyFarEnd& operator=(const PtyFarEnd&) = delete;

  // Every wait of this far end ends by `latest` at the latest, whatever its own guard: a test's
  // waits together stay inside the test's time.
  void LimitWaitsTo(Clock::time_point latest) { latest_ = latest; }

  // The slave's path: what the code under test opens (the link, when there is one).
  const std::string& Path() const { return path_; }
  // The slave's own /dev/pts name.
  const std::string& Device() const { return device_; }
  int Master() const { return master_; }
  // The far end's own slave descriptor (non-blocking); -1 once released.
  int Slave() const { return slave_; }

  // Lets the slave side close for good when the code under test closes it: the master then
  // reads a hang-up.
  void ReleaseSlave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }
  // Takes the far end away: the code under test sees its line hang up.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // The slave's line settings (the master reaches the slave's termios).
  termios SlaveTermios() const {
    termios t{};
    tcgetattr(master_ >= 0 ? master_ : slave_, &t);
    return t;
  }
  void SetSlaveTermios(const termios& t) const {
    tcsetattr(slave_ >= 0 ? slave_ : master_, TCSANOW, &t);
  }

  // Waits until the slave's settings satisfy `ready` (the code under test has opened and set up
  // its end); false when `guard` ran out first.
  bool WaitForTermios(const std::function<bool(const termios&)>& ready,
                      Milliseconds guard = kHangGuard) const {
    const auto deadline = Latest(guard);
    for (;;) {
      if (ready(SlaveTermios())) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(Milliseconds(5));
    }
  }

  // Sends bytes to the code under test in one write; false when the line took less (it is full,
  // or the far end is closed).
  bool Write(std::string_view bytes) const {
    if (master_ < 0) return false;
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    return n == static_cast<ssize_t>(bytes.size());
  }
  // Writes when the line has room within `within`; false, and no harm done, when it has not
  // (nobody reads the other end, or it is closed between rounds).
  bool Offer(std::string_view bytes, Milliseconds within = Milliseconds(10)) const {
    if (master_ < 0) return false;
    pollfd pfd{master_, POLLOUT, 0};
    if (poll(&pfd, 1, static_cast<int>(within.count())) != 1 || !(pfd.revents & POLLOUT))
      return false;
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Fills the line towards the far end, which stops reading, so that the code under test can
  // write only `room` more bytes (fewer than the kernel's unit of buffer, some hundred bytes).
  // The filler goes in through the far end's own slave descriptor. False when the kernel's
  // buffers could not be brought there within `guard`.
  bool FillLeavingRoom(std::size_t room, Milliseconds guard = kHangGuard) const {
    const auto deadline = Latest(guard);
    if (slave_ < 0 || master_ < 0 || !FillToTheBrim(deadline)) return false;
    // The kernel frees room a buffer unit at a time: learn the unit, then leave less than it.
    const int full = BytesAtMaster();
    if (!FreeOneUnit(full, deadline)) return false;
    const std::size_t unit = WriteUntilRefused();
    if (unit <= room || !FreeOneUnit(full, deadline)) return false;
    for (std::size_t i = 0; i < unit - room; ++i)
      if (write(slave_, "f", 1) != 1) return false;
    return true;
  }

  // Reads until `done` holds for everything read so far, up to `guard`.
  Received ReadUntil(const std::function<bool(const std::string&)>& done,
                     Milliseconds guard = kHangGuard) const {
    Received got;
    const auto deadline = Latest(guard);
    while (!(got.done = done(got.bytes))) {
      if (!ReadOnce(deadline, SIZE_MAX, &got)) break;
    }
    return got;
  }
  // Reads exactly `count` bytes (never more), up to `guard`.
  Received ReadCount(std::size_t count, Milliseconds guard = kHangGuard) const {
    Received got;
    const auto deadline = Latest(guard);
    while (!(got.done = got.bytes.size() >= count)) {
      if (!ReadOnce(deadline, count - got.bytes.size(), &got)) break;
    }
    return got;
  }
  // What arrives within `within`: waits that long at most for the first byte, then returns once
  // the line has been quiet for `quiet`, or when `within` is over.
  std::string Read(Milliseconds within, bool* hung_up = nullptr,
                   Milliseconds quiet = Milliseconds(50)) const {
    Received got;
    const auto deadline = Latest(within);
    while (Clock::now() < deadline) {
      const auto limit = got.bytes.empty() ? deadline : std::min(deadline, Clock::now() + quiet);
      if (!ReadOnce(limit, SIZE_MAX, &got)) break;
    }
    if (hung_up) *hung_up = got.hung_up;
    return got.bytes;
  }
  // Everything that arrives until the line has been quiet for `quiet` (no byte at all included),
  // at most `guard` in all.
  std::string Drain(Milliseconds quiet, Milliseconds guard = kHangGuard) const {
    Received got;
    const auto deadline = Latest(guard);
    while (Clock::now() < deadline) {
      if (!ReadOnce(std::min(deadline, Clock::now() + quiet), SIZE_MAX, &got)) break;
    }
    return got.bytes;
  }

 private:
  Clock::time_point Latest(Milliseconds guard) const {
    return std::min(Clock::now() + guard, latest_);
  }

  int BytesAtMaster() const {
    int count = 0;
    return ioctl(master_, FIONREAD, &count) == 0 ? count : -1;
  }
  // Byte by byte, so that the last buffer unit is full to its end.
  std::size_t WriteUntilRefused() const {
    std::size_t written = 0;
    while (write(slave_, "f", 1) == 1) ++written;
    return written;
  }
  // Full when the slave refuses and the master's queue no longer grows (the kernel moves bytes
  // between its buffers in the background).
  bool FillToTheBrim(Clock::time_point deadline) const {
    int steady = 0;
    for (int before = -1; steady < 3;) {
      if (Clock::now() > deadline) return false;
      const bool wrote = WriteUntilRefused() > 0;
      std::this_thread::sleep_for(Milliseconds(10));
      const int now = BytesAtMaster();
      steady = (!wrote && now == before) ? steady + 1 : 0;
      before = now;
    }
    return true;
  }
  // Reads a little at a time until the slave can write again: one buffer unit has been freed.
  bool FreeOneUnit(int full, Clock::time_point deadline) const {
    char buffer[64];
    while (Clock::now() < deadline) {
      if (read(master_, buffer, sizeof buffer) <= 0) return false;
      // Wait until the kernel has refilled the master's queue from its buffers.
      while (BytesAtMaster() < full) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(Milliseconds(1));
      }
      pollfd pfd{slave_, POLLOUT, 0};
      if (poll(&pfd, 1, 0) == 1) return true;
    }
    return false;
  }

  // One read of at most `most` bytes, waiting until `deadline`; false when nothing came (the
  // deadline passed, or the line hung up).
  bool ReadOnce(Clock::time_point deadline, std::size_t most, Received* got) const {
    if (master_ < 0) return false;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count() + 1;
      if (deadline <= Clock::now()) return false;
      pollfd pfd{master_, POLLIN, 0};
      const int rc = poll(&pfd, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(master_, buffer, std::min(sizeof buffer, most));
      if (n > 0) {
        got->bytes.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // EIO: every slave descriptor is closed.
      got->hung_up = true;
      return false;
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string device_, link_, path_;
  Clock::time_point latest_ = Clock::time_point::max();
};
