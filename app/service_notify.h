#pragma once
// Tells systemd how the station is doing when systemd runs it (NOTIFY_SOCKET set): ready once the
// first frame has arrived, alive to the watchdog while frames are handled or the source watch
// knows why none come, the summary as its status, and stopping on the way out. Without systemd
// it does nothing at all.
#include <sys/un.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/station_status.h"

// Whether the watchdog may hear that the station is alive: a frame was handled within the last
// watchdog period, or none can come and the station knows why (the source stalled or ended).
// Frames that stop for no known reason (a stuck pump) end the pings, and systemd restarts it.
inline bool StationAlive(std::chrono::steady_clock::duration since_last_frame,
                         std::chrono::steady_clock::duration watchdog_period, bool source_stalled,
                         bool source_ended) {
  return source_stalled || source_ended || since_last_frame <= watchdog_period;
}

class ServiceNotifier : public StatusReader {
 public:
  // Reads the station's status as the main loop makes it, at most four times a second: a main
  // loop that hangs makes none and so sends nothing.
  ServiceNotifier();
  ~ServiceNotifier() override { Stopping(); }
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;
  void StatusMade(const StationStatus& status) override;
  // Says STOPPING=1 (once) and sends nothing more; call when the message loop has ended.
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

  bool active_ = false;
  std::unique_ptr<NotifySocket> socket_;
  bool ready_ = false;
  bool stopping_ = false;
  Clock::duration watchdog_{};  // zero: no watchdog asked for (WatchdogSec= unset)
  std::optional<Clock::time_point> last_look_, last_status_;
  // What `systemctl status` shows needs no fresher figures.
  Clock::duration status_every_{};
};
