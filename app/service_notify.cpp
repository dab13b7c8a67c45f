#include "app/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "cardlib/waits.h"

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(250);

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

ServiceNotifier::ServiceNotifier() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  active_ = path && *path;
  if (!active_) return;
  socket_ = std::make_unique<NotifySocket>(path);
  watchdog_ = WatchdogPeriod();
  status_every_ = waits::Of(waits::Wait::kStatus);
}

void ServiceNotifier::StatusMade(const StationStatus& status) {
  if (!active_ || stopping_) return;
  const auto now = status.taken;
  if (last_look_ && now - *last_look_ < kLookEvery) return;
  last_look_ = now;
  std::string message;
  if (!ready_ && status.figures.handled > 0) {
    ready_ = true;
    message += "READY=1\n";
    last_status_.reset();  // the status goes with it
  }
  if (ready_ && (!last_status_ || now - *last_status_ >= status_every_)) {
    last_status_ = now;
    message += "STATUS=";
    if (status.source.ended)
      message += "the source ended; ";
    else if (status.source.stalled)
      message += "no frames are arriving; ";
    message += status.summary + "\n";
  }
  if (watchdog_ > Clock::duration::zero() &&
      StationAlive(status.frame_age, watchdog_, status.source.stalled, status.source.ended))
    message += "WATCHDOG=1\n";
  // A systemd that cannot be reached any more changes nothing for the station.
  if (!message.empty()) socket_->Send(message);
}

void ServiceNotifier::Stopping() {
  if (!active_ || stopping_) return;
  stopping_ = true;
  socket_->Send("STOPPING=1\n");
}
