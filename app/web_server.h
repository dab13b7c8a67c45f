#pragma once
// The station's HTTP server: libmicrohttpd on a poll thread of its own, with fixed routes answered
// by a handler. Nobody locks the others out: connections are limited in all and per client
// address, event streams are limited below both so a place stays free for short requests, a
// client that makes no progress is dropped, and a stream costs no thread while it waits for its
// next part. Only requests naming this station (Host, and Origin on a POST) reach the handler.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string method;                              // GET, POST, ... (HEAD is asked as GET)
  std::string path;                                // the target without its query
  std::map<std::string, std::string> headers;      // names in lower case
  std::string peer;                                // the client's address, without its port
  std::chrono::steady_clock::time_point received;  // when the whole request was in
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more than the fixed ones
  // An event stream: the body is sent first, then whatever NextStreamPart gives.
  bool stream = false;
  // Not yet: the handler is asked again after the next Wake (503 once the client's time for a
  // request is up).
  bool later = false;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // On the server's thread; must not block.
  virtual HttpResponse Respond(const HttpRequest& request) = 0;
  // On the server's thread, for a stream whose client has taken everything: the next part after
  // the one numbered `seen` (which it updates), or nothing when there is none newer yet.
  virtual std::optional<std::string> NextStreamPart(std::uint64_t& seen) = 0;
};

struct MHD_Daemon;
struct MHD_Connection;

class WebServer {
 public:
  // Every client on the station's own machine shares one address (127.0.0.1): the share of one
  // address leaves room for the operator's page (three connections) beside a greedy neighbour.
  static constexpr int kMaxClients = 64;  // connections in all
  static constexpr int kMaxClientsPerAddress = 16;
  static constexpr int kMaxStreams = 16;  // below both: short requests always get in
  static constexpr int kMaxStreamsPerAddress = 4;
  static constexpr int kBacklog = 512;           // a burst waits in the kernel, not in a SYN retry
  static constexpr std::size_t kMaxHead = 8192;  // request line and headers
  static constexpr int kMaxHeaders = 64;
  static constexpr std::size_t kMaxBody = 1024;
  // A whole request, from the connection or the answer before it: a client sending a byte a
  // second holds its place this long (and a tick), not for ever.
  static constexpr std::chrono::milliseconds kRequestTime{1500};
  static constexpr std::chrono::milliseconds kTick{250};  // how often that is looked at
  // No progress at all (an answer nobody takes), or an answer told to come later.
  static constexpr int kIdleSeconds = 10;
  static constexpr int kKeepAliveSeconds = 5;  // a comment on a quiet stream

  // Listens on `listen` ("ADDRESS:PORT", an IPv6 address in brackets; port 0: any free one).
  // Requests must name the station: a loopback name or address when they come over loopback,
  // the address they came to, or one of `hosts`. Null when it cannot, with the reason in
  // `error`. `handler` must outlive the server.
  static std::unique_ptr<WebServer> Start(const std::string& listen, HttpHandler& handler,
                                          std::string& error, std::vector<std::string> hosts = {});
  // Stops and joins the server's threads: waiting streams and requests are let go at once, so
  // this never waits for a client.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  int Port() const { return port_; }
  // Something new for the streams and for requests told to come again; from any thread.
  void Wake();
  // Event streams open now; from any thread.
  int Streams() const { return streams_.load(std::memory_order_relaxed); }

  // The server's own callbacks; not for callers.
  struct Request;
  struct Stream;
  int Access(MHD_Connection* connection, const char* url, const char* method, const char* version,
             const char* upload, std::size_t* upload_size, void** context);
  long ReadStream(Stream& stream, char* buffer, std::size_t max);
  void Connected(MHD_Connection* connection);
  void Waiting(MHD_Connection* connection, bool for_request);
  void Gone(MHD_Connection* connection);
  void StreamGone(Stream& stream);
  void Log(const char* text);
  void Shed();

 private:
  WebServer(HttpHandler& handler, std::vector<std::string> hosts);
  int Answer(MHD_Connection* connection, Request& request, const HttpResponse& response);
  bool HostAllowed(MHD_Connection* connection, const std::string& host) const;
  bool OriginAllowed(const std::string& origin, const std::string& host) const;
  void Suspend(MHD_Connection* connection);
  void ResumeAll();
  void Tick();

  HttpHandler& handler_;
  const std::vector<std::string> hosts_;  // lower case
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;  // the library's, once started
  int reserve_ = -1;    // a descriptor kept for shedding a client when none are left
  int port_ = 0;
  std::atomic<int> streams_{0};
  std::mutex mutex_;  // what follows
  bool stopping_ = false;
  bool started_ = false;  // the library's lines go to the log, not to Start's error
  std::vector<MHD_Connection*> suspended_;
  std::map<std::string, int> streams_by_peer_;
  struct Waiter {
    int fd;
    std::optional<std::chrono::steady_clock::time_point> since;  // waiting for a request
  };
  std::map<MHD_Connection*, Waiter> connections_;
  std::string last_log_;  // while starting
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_log_at_;
  int logs_dropped_ = 0;
  std::condition_variable tick_;
  std::thread ticker_;  // streams looked at at least once a second, for their keep-alives
};

// The text of an HTTP status line's reason for the codes the server gives.
const char* StatusText(int status);
