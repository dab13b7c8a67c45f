#pragma once
// Tells systemd how the station is doing when systemd runs it (NOTIFY_SOCKET set): ready once the
// first frame has arrived, alive to the watchdog while frames are handled or the source watch
// knows why none come, the summary as its status, and stopping on the way out. Without systemd
// it does nothing at all.
#include <sys/un.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/timer.h"

class RunRecord;
class SourceWatch;

// Whether the watchdog may hear that the station is alive: a frame was handled within the last
// watchdog period, or none can come and the station knows why (the source stalled or ended).
// Frames that stop for no known reason (a stuck pump) end the pings, and systemd restarts it.
inline bool StationAlive(std::chrono::steady_clock::duration since_last_frame,
                         std::chrono::steady_clock::duration watchdog_period, bool source_stalled,
                         bool source_ended) {
  return source_stalled || source_ended || since_last_frame <= watchdog_period;
}

class ServiceNotifier {
 public:
  // Looks at once and then four times a second, from the main loop: a main loop that hangs
  // sends nothing. `record` and `source` outlive it.
  ServiceNotifier(const RunRecord& record, const SourceWatch& source);
  ~ServiceNotifier() { Stopping(); }
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;
  // Says STOPPING=1 (once) and stops looking; call when the message loop has ended.
  void Stopping();

 private:
  using Clock = std::chrono::steady_clock;
  // The datagram socket systemd reads its services' notifications from (NOTIFY_SOCKET).
  class NotifySocket {
   public:
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    void Send(const std::string& message);

   private:
    int fd_ = -1;
    sockaddr_un address_{};
    socklen_t size_ = 0;
  };
  void Look();

  const RunRecord& record_;
  const SourceWatch& source_;
  bool active_ = false;
  std::unique_ptr<NotifySocket> socket_;
  bool ready_ = false;
  bool stopping_ = false;
  Clock::duration watchdog_{};  // zero: no watchdog asked for (WatchdogSec= unset)
  long long frames_seen_ = 0;
  Clock::time_point last_frame_ = Clock::now();
  Clock::time_point last_status_{};
  // What `systemctl status` shows needs no fresher figures.
  Clock::duration status_every_{};
  TTimer timer_{nullptr};
};
