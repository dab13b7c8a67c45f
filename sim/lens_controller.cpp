#include "sim/lens_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "lens/lens_commands.h"

namespace sim {

namespace {

using lens::kCommandSize;
using lens::kZoomStop;
using lens::kZoomTele;
using lens::kZoomWide;

// A started command that gets no more bytes for this long is given up as noise.
constexpr auto kPartialCommandTimeout = std::chrono::milliseconds(100);

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The bytes as they came, readable and on one line: printable ASCII as is, the rest as \xNN.
std::string Escape(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

struct LensController::State {
  LensOptions options;
  std::string device;
  int master = -1;
  int slave = -1;  // kept open: the master sees no hang-up while the station closes and reopens
  int stop_fd = -1;
  int closes_fd = -1;  // inotify: a descriptor of the slave side was closed
  std::FILE* log = nullptr;
  bool own_log = false;
  Clock::time_point start;
  std::thread thread;

  // Serving thread only.
  std::string pending;  // bytes of a command not yet complete
  Clock::time_point pending_since;

  mutable std::mutex lock;
  // Guarded by lock: the zoom was `base` at `base_time` and moves in `direction` since then.
  double base = 1.0;
  Clock::time_point base_time;
  int direction = 0;
  LensCounts counts;

  ~State() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      ssize_t ignored = write(stop_fd, &one, sizeof one);
      (void)ignored;
      thread.join();
    }
    for (int fd : {master, slave, stop_fd, closes_fd})
      if (fd >= 0) close(fd);
    if (own_log && log) std::fclose(log);
  }

  // Caller holds lock.
  double PositionAt(Clock::time_point t) const {
    if (direction == 0) return base;
    const double seconds = std::chrono::duration<double>(t - base_time).count();
    return std::clamp(base + direction * options.speed * seconds, options.min_zoom,
                      options.max_zoom);
  }

  void Serve();
  void ReleaseStaleExclusive();
  void Take(std::string_view bytes, Clock::time_point t);
  void Command(std::string_view piece, Clock::time_point t);
};

void LensController::State::Serve() {
  char buffer[256];
  for (;;) {
    int timeout_ms = -1;
    if (!pending.empty()) {
      const auto left = kPartialCommandTimeout - (Clock::now() - pending_since);
      timeout_ms = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    pollfd fds[3] = {{master, POLLIN, 0}, {stop_fd, POLLIN, 0}, {closes_fd, POLLIN, 0}};
    const int rc = poll(fds, closes_fd >= 0 ? 3 : 2, timeout_ms);
    if (rc < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    if (fds[2].revents & POLLIN) ReleaseStaleExclusive();
    const Clock::time_point now = Clock::now();
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) Take(std::string_view(buffer, static_cast<std::size_t>(n)), now);
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Not expected while we hold the slave open; do not spin if it happens.
      poll(&fds[1], 1, 50);
    }
    if (!pending.empty() && now - pending_since >= kPartialCommandTimeout) {
      Command(pending, now);
      pending.clear();
    }
  }
}

// A station that died (SIGKILL) could not clear the exclusive-open flag it set on the line, and
// the flag lives on the tty, which our own slave descriptor keeps: a station started again would
// get "Device or resource busy" for good. A station holds flock on the line while it is open (and
// takes it before the flag), so once nobody holds the lock, the flag is a dead station's.
void LensController::State::ReleaseStaleExclusive() {
  alignas(inotify_event) char events[4096];
  while (read(closes_fd, events, sizeof events) > 0) {
  }
  int exclusive = 0;
  if (ioctl(slave, TIOCGEXCL, &exclusive) != 0 || !exclusive) return;
  if (flock(slave, LOCK_EX | LOCK_NB) != 0) return;  // a station has it open
  ioctl(slave, TIOCNXCL);
  flock(slave, LOCK_UN);
}

// Commands start with ':' and are 8 bytes long; anything that does not fit is one ignored
// piece: bytes before a ':', or a command cut short by the next ':' or by silence.
void LensController::State::Take(std::string_view bytes, Clock::time_point t) {
  if (pending.empty()) pending_since = t;
  pending.append(bytes);
  while (!pending.empty()) {
    std::size_t cut;
    if (pending[0] != ':') {
      cut = std::min(pending.find(':'), pending.size());
    } else {
      const std::size_t next = pending.find(':', 1);
      if (next < kCommandSize)
        cut = next;
      else if (pending.size() >= kCommandSize)
        cut = kCommandSize;
      else
        break;  // wait for the rest
    }
    Command(std::string_view(pending).substr(0, cut), t);
    pending.erase(0, cut);
    pending_since = t;
  }
}

void LensController::State::Command(std::string_view piece, Clock::time_point t) {
  const char* action = "ignored";
  double position;
  {
    std::lock_guard<std::mutex> guard(lock);
    int new_direction = direction;
    if (piece == kZoomTele) {
      action = "tele";
      new_direction = 1;
      ++counts.tele;
    } else if (piece == kZoomWide) {
      action = "wide";
      new_direction = -1;
      ++counts.wide;
    } else if (piece == kZoomStop) {
      action = "stop";
      new_direction = 0;
      ++counts.stop;
    } else {
      ++counts.ignored;
    }
    position = PositionAt(t);
    if (new_direction != direction || piece == kZoomTele || piece == kZoomWide) {
      base = position;
      base_time = t;
      direction = new_direction;
    }
  }
  if (log) {
    const double seconds = std::chrono::duration<double>(t - start).count();
    std::fprintf(log, "%.6f \"%s\" %s zoom=%.6f\n", seconds, Escape(piece).c_str(), action,
                 position);
    std::fflush(log);
  }
  if (!options.reply.empty() && action != std::string_view("ignored")) {
    // A station that does not read fills the line; a reply more or less does not matter then.
    ssize_t ignored = write(master, options.reply.data(), options.reply.size());
    (void)ignored;
  }
}

LensController::LensController(LensOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (!(std::isfinite(options.min_zoom) && std::isfinite(options.max_zoom) &&
        std::isfinite(options.start_zoom) && std::isfinite(options.speed)) ||
      options.min_zoom >= options.max_zoom || options.start_zoom < options.min_zoom ||
      options.start_zoom > options.max_zoom || options.speed < 0)
    throw std::invalid_argument(
        "lens options: need min < max, start between them, and a speed of 0 or more");
  s.options = std::move(options);

  s.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s.master < 0) ThrowErrno("posix_openpt");
  if (grantpt(s.master) != 0 || unlockpt(s.master) != 0) ThrowErrno("unlockpt");
  char name[128];
  if (ptsname_r(s.master, name, sizeof name) != 0) ThrowErrno("ptsname_r");
  s.device = name;
  s.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s.slave < 0) ThrowErrno(name);
  // Raw on both sides: no echo of the station's bytes, no flow control, no line editing.
  for (int fd : {s.slave, s.master}) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) ThrowErrno("tcgetattr");
    cfmakeraw(&t);
    if (tcsetattr(fd, TCSANOW, &t) != 0) ThrowErrno("tcsetattr");
  }
  if (fcntl(s.master, F_SETFL, fcntl(s.master, F_GETFL) | O_NONBLOCK) != 0) ThrowErrno("fcntl");
  s.stop_fd = eventfd(0, EFD_CLOEXEC);
  if (s.stop_fd < 0) ThrowErrno("eventfd");
  // Told of every close of the slave side, the station's included, however it ended.
  s.closes_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (s.closes_fd < 0) ThrowErrno("inotify_init1");
  if (inotify_add_watch(s.closes_fd, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
    ThrowErrno("inotify_add_watch");

  if (!s.options.log_path.empty()) {
    s.log = std::fopen(s.options.log_path.c_str(), "a");
    if (!s.log) ThrowErrno(s.options.log_path.c_str());
    s.own_log = true;
  } else {
    s.log = s.options.log;
  }

  s.start = Clock::now();
  s.base = s.options.start_zoom;
  s.base_time = s.start;
  s.thread = std::thread([&s] { s.Serve(); });
}

LensController::~LensController() = default;

const std::string& LensController::DevicePath() const {
  return state_->device;
}

double LensController::ZoomPosition() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->PositionAt(Clock::now());
}

LensCounts LensController::Counts() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->counts;
}

}  // namespace sim
