#pragma once
// A small HTTP/1.1 server for the station's web view: one thread, one poll loop, fixed routes
// answered by a handler, every request and every client bounded. One answer per connection
// (Connection: close), except event streams, which stay open and get the newest part the handler
// has whenever the client has taken the last one: a client that cannot keep up misses parts, it
// never holds the server or the station.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string method;                              // GET, POST, ...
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

class WebServer {
 public:
  static constexpr int kMaxClients = 8;
  static constexpr std::size_t kMaxHead = 8192;  // request line and headers
  static constexpr int kMaxHeaders = 64;
  static constexpr std::size_t kMaxBody = 1024;
  static constexpr int kRequestSeconds = 10;  // to send a whole request
  static constexpr int kLingerSeconds = 2;    // to close after its answer

  // Listens on `listen` ("ADDRESS:PORT", an IPv6 address in brackets; port 0: any free one).
  // Null when it cannot, with the reason in `error`. `handler` must outlive the server.
  static std::unique_ptr<WebServer> Start(const std::string& listen, HttpHandler& handler,
                                          std::string& error);
  // Stops and joins the thread: it wakes at once, so this never waits for a client.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  int Port() const { return port_; }
  // Something new for the streams; from any thread.
  void Wake();
  // Clients connected now (streams included); from any thread.
  int Clients() const { return clients_.load(std::memory_order_relaxed); }

 private:
  struct Client;
  WebServer(int listen_fd, int port, HttpHandler& handler);
  void Run();
  void Accept();
  void ReadFrom(Client& client);
  void Answer(Client& client);
  void WriteTo(Client& client);
  void Finish(Client& client, const HttpResponse& response);

  int listen_fd_;
  int port_;
  int wake_[2] = {-1, -1};
  HttpHandler& handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> clients_{0};
  std::vector<std::unique_ptr<Client>> list_;
  std::thread thread_;
};

// The text of an HTTP status line's reason for the codes the server gives.
const char* StatusText(int status);
