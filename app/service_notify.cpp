#include "app/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "app/run_record.h"
#include "app/source_watch.h"
#include "cardlib/kxconfig.h"
#include "cardlib/waits.h"

namespace {

constexpr int kLookEveryMs = 250;

// WATCHDOG_USEC, unless WATCHDOG_PID names another process (a child that inherited them).
std::chrono::microseconds WatchdogPeriod() {
  const char* pid = std::getenv("WATCHDOG_PID");
  if (pid && *pid && std::strtoll(pid, nullptr, 10) != getpid()) return {};
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec || !*usec) return {};
  char* end = nullptr;
  const long long value = std::strtoll(usec, &end, 10);
  return *end == '\0' && value > 0 ? std::chrono::microseconds(value) : std::chrono::microseconds{};
}

}  // namespace

ServiceNotifier::NotifySocket::NotifySocket(const std::string& path) {
  // A path, or '@' for a name in the abstract namespace.
  if (path.empty() || (path[0] != '/' && path[0] != '@') || path.size() >= sizeof address_.sun_path)
    return;
  address_.sun_family = AF_UNIX;
  path.copy(address_.sun_path, path.size());
  if (path[0] == '@') address_.sun_path[0] = '\0';
  size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

ServiceNotifier::NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
}

void ServiceNotifier::NotifySocket::Send(const std::string& message) {
  if (fd_ < 0) return;
  // Never waits: a manager slow to read its queue must not hold up the frames. A notification
  // that finds the queue full is dropped; the next look sends the state again.
  while (sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                reinterpret_cast<const sockaddr*>(&address_), size_) < 0 &&
         errno == EINTR) {
  }
}

ServiceNotifier::ServiceNotifier(const RunRecord& record, const SourceWatch& source)
    : record_(record), source_(source) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  active_ = path && *path;
  if (!active_) {
    timer_.SetEnabled(false);
    return;
  }
  socket_ = std::make_unique<NotifySocket>(path);
  watchdog_ = WatchdogPeriod();
  status_every_ = waits::Of(waits::Wait::kStatus);
  timer_.SetInterval(kLookEveryMs);
  timer_.OnTimer = [this](TObject*) { Look(); };
  Look();
}

void ServiceNotifier::Look() {
  const auto now = Clock::now();
  const long long frames = record_.FramesHandled();
  if (frames != frames_seen_) {
    frames_seen_ = frames;
    last_frame_ = now;
  }
  const bool stalled = kxSourceStalled() != 0;
  std::string message;
  if (!ready_ && frames > 0) {
    ready_ = true;
    message += "READY=1\n";
    last_status_ = now - status_every_;  // the status goes with it
  }
  if (ready_ && now - last_status_ >= status_every_) {
    last_status_ = now;
    message += "STATUS=";
    if (source_.Ended())
      message += "the source ended; ";
    else if (stalled)
      message += "no frames are arriving; ";
    message += record_.Summary() + "\n";
  }
  if (watchdog_ > Clock::duration::zero() &&
      StationAlive(now - last_frame_, watchdog_, stalled, source_.Ended()))
    message += "WATCHDOG=1\n";
  // A systemd that cannot be reached any more changes nothing for the station.
  if (!message.empty()) socket_->Send(message);
}

void ServiceNotifier::Stopping() {
  if (!active_ || stopping_) return;
  stopping_ = true;
  timer_.SetEnabled(false);
  socket_->Send("STOPPING=1\n");
}
