// The web server against clients that mean harm or know no better: every protocol case with the
// answer it gets, and the operator's /status.json while others hold connections, streams or
// half-sent requests, or open hundreds at once. All on loopback: the "others" from 127.0.0.1,
// the operator from 127.0.0.2 (or from 127.0.0.1 too, sharing their address).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/web_server.h"
#include "app/web_view.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;
using namespace web_test;

const std::string kToken = "h0stile-test-t0ken";
constexpr const char* kOperator = "127.0.0.2";
constexpr const char* kOthers = "127.0.0.1";

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = std::make_unique<WebView>(kToken);
    WebStatus status;
    status.frames_handled = 42;
    view_->PublishStatus(StatusJson(status));
    std::string error;
    server_ = WebServer::Start("127.0.0.1:0", *view_, error, {"Station.Example"});
    ASSERT_TRUE(server_) << error;
    port_ = server_->Port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    // The main thread's part: something new for the streams ten times a second.
    publisher_ = std::thread([this] {
      for (int n = 0; !stop_.load(); ++n) {
        WebStatus s;
        s.frames_handled = n;
        view_->PublishStatus(StatusJson(s));
        server_->Wake();
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (publisher_.joinable()) publisher_.join();
    server_.reset();
    view_.reset();
  }
  std::string Get(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  }
  std::string Post(const std::string& path, const std::string& extra) const {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 0\r\n" + extra +
           "\r\n";
  }
  // The operator's /status.json from `from`: the tries it took to get 200 within the guard, or
  // nothing. Each try is one connection, refused or answered.
  std::optional<int> OperatorStatus(const char* from) const {
    const auto deadline = Clock::now() + kGuard;
    for (int tries = 1; Clock::now() < deadline; ++tries) {
      const std::string answer = Exchange(port_, Get("/status.json"), from);
      if (Status(answer) == 200 && Body(answer).find("\"frames_handled\":") != std::string::npos)
        return tries;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<WebView> view_;
  std::unique_ptr<WebServer> server_;
  int port_ = 0;
  std::string host_;
  std::atomic<bool> stop_{false};
  std::thread publisher_;
};

// Closes every socket it holds when it goes.
struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

TEST_F(HostileClients, EveryProtocolCaseGetsItsAnswer) {
  const std::string port = std::to_string(port_);
  const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
  const struct {
    std::string name;
    std::string request;
    int status;
    bool half_close = false;
  } cases[] = {
      {"a name of the station's", Get("/status.json"), 200},
      {"DNS rebinding", "GET /status.json HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421},
      {"DNS rebinding, with the port",
       "GET /snapshot.jpg HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 421},
      {"another loopback address", "GET / HTTP/1.1\r\nHost: 127.0.0.2:" + port + "\r\n\r\n", 421},
      {"localhost", "GET /status.json HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"LOCALHOST:port", "GET /status.json HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\n\r\n", 200},
      {"[::1]:port", "GET /status.json HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", 200},
      {"127.0.0.1", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"a --web-host name", "GET /status.json HTTP/1.1\r\nHost: station.example\r\n\r\n", 200},
      {"a name that ends like one", "GET / HTTP/1.1\r\nHost: xstation.example\r\n\r\n", 421},
      {"HTTP/1.1 without Host", "GET /status.json HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /status.json HTTP/1.0\r\n\r\n", 200},
      {"HTTP/1.0 naming another", "GET / HTTP/1.0\r\nHost: evil.example\r\n\r\n", 421},
      {"Host twice", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
      {"absolute form", "GET http://" + host_ + "/status.json HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"absolute form naming another",
       "GET http://evil.example/status.json HTTP/1.1\r\nHost: localhost\r\n\r\n", 421},
      {"bare LF line ends", "GET /status.json HTTP/1.1\nHost: localhost\n\n", 200},
      {"half-closed after the request", Get("/status.json"), 200, true},
      {"NUL in a header's name",
       "GET / HTTP/1.1\r\nHost: localhost\r\n" + std::string("X-\0A: 1\r\n\r\n", 10), 400},
      {"a control character in a value", "GET / HTTP/1.1\r\nHost: localhost\r\nX: \x01\r\n\r\n",
       400},
      {"Bearer", Post("/lens/tele", bearer), 202},
      {"BEARER", Post("/lens/wide", "Authorization: BEARER " + kToken + "\r\n"), 202},
      {"bEaReR", Post("/lens/stop", "Authorization: bEaReR " + kToken + "\r\n"), 202},
      {"the page's own Origin", Post("/auto/on", bearer + "Origin: http://" + host_ + "\r\n"), 202},
      {"a --web-host Origin", Post("/auto/off", bearer + "Origin: https://station.example\r\n"),
       202},
      {"another site's Origin", Post("/lens/tele", bearer + "Origin: http://evil.example\r\n"),
       403},
      {"Origin null", Post("/lens/tele", bearer + "Origin: null\r\n"), 403},
      {"Origin on another port", Post("/lens/tele", bearer + "Origin: http://127.0.0.1:1\r\n"),
       403},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    if (c.half_close) shutdown(fd, SHUT_WR);
    const std::string answer = ReadAnswer(fd, c.half_close ? nullptr : WholeAnswer);
    close(fd);
    EXPECT_EQ(Status(answer), c.status) << answer.substr(0, 300);
    if (c.status == 202) ++accepted;
    if (Status(answer) >= 400) {
      EXPECT_EQ(Body(answer).find("frames_handled"), std::string::npos) << "the station told";
    }
    if (Status(answer) != 400 || !Header(answer, "Content-Type").empty()) {
      EXPECT_EQ(Header(answer, "X-Frame-Options"), "DENY") << answer.substr(0, 300);
      EXPECT_NE(Header(answer, "Content-Security-Policy").find("frame-ancestors 'none'"),
                std::string::npos);
    }
  }
  EXPECT_EQ(view_->TakeCommands().size(), static_cast<std::size_t>(accepted))
      << "a refused request moved something, or an accepted one did not";
}

// HEAD is GET without the body, on every GET route; the stream's HEAD does not stay open.
TEST_F(HostileClients, HeadForEveryGetRoute) {
  for (const char* path : {"/", "/app.js", "/app.css", "/status.json", "/events"}) {
    SCOPED_TRACE(path);
    const int get = Connect(port_);
    ASSERT_TRUE(SendAll(get, Get(path)));
    const std::string got = ReadAnswer(
        get, [](const std::string& a) { return a.find("\r\n\r\n") != std::string::npos; });
    close(get);
    const int fd = Connect(port_);
    ASSERT_TRUE(SendAll(fd, "HEAD " + std::string(path) + " HTTP/1.1\r\nHost: " + host_ +
                                "\r\nConnection: close\r\n\r\n"));
    const std::string head = ReadAnswer(fd);  // to the close
    close(fd);
    EXPECT_EQ(Status(head), 200) << head;
    EXPECT_EQ(Body(head), "") << "HEAD with a body";
    EXPECT_EQ(Header(head, "Content-Type"), Header(got, "Content-Type"));
  }
}

// Two requests in one write: both answered, in order, on the one connection.
TEST_F(HostileClients, PipelinedRequestsAreAnsweredInOrder) {
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Get("/status.json") + Get("/app.css")));
  const std::string both = ReadAnswer(fd, [](const std::string& a) {
    const auto second = a.find("HTTP/1.1 ", 1);
    return second != std::string::npos && WholeAnswer(a.substr(second));
  });
  close(fd);
  const auto second = both.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_EQ(Status(both), 200);
  EXPECT_EQ(Header(both, "Content-Type"), "application/json");
  EXPECT_EQ(Status(both.substr(second)), 200);
  EXPECT_EQ(Header(both.substr(second), "Content-Type").rfind("text/css", 0), 0u);
}

// Greedy clients hold event streams and read nothing; the operator gets in at once from
// another address, and from theirs.
TEST_F(HostileClients, GreedyStreamsLockNobodyOut) {
  Held greedy;
  for (int i = 0; i < 8; ++i) {
    const int fd = ConnectFrom(kOthers, port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Get("/events")));
    greedy.fds.push_back(fd);
  }
  // Taken: as many as one address may hold.
  const auto deadline = Clock::now() + kGuard;
  while (server_->Streams() < WebServer::kMaxStreamsPerAddress && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->Streams(), WebServer::kMaxStreamsPerAddress);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(OperatorStatus(kOperator), 1);
  EXPECT_TRUE(OperatorStatus(kOthers).has_value());
}

// Clients sending their request a byte a second: the operator gets in while they still send.
TEST_F(HostileClients, SlowRequestsLockNobodyOut) {
  Held slow;
  for (int i = 0; i < 8; ++i) {
    const int fd = ConnectFrom(kOthers, port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "G"));
    slow.fds.push_back(fd);
  }
  // A byte a second on each, for as long as the server keeps the connection.
  std::atomic<bool> done{false};
  std::atomic<int> bytes_sent{0};
  std::vector<std::atomic<bool>> closed(slow.fds.size());
  std::thread loris([&] {
    const std::string rest =
        "ET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(100, 'p') + "\r\n";
    for (std::size_t at = 0; at < rest.size() && !done; ++at) {
      for (std::size_t i = 0; i < slow.fds.size(); ++i) {
        if (closed[i]) continue;
        char buffer[512];
        const ssize_t n = recv(slow.fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) ADD_FAILURE() << "a slow request was answered";
        if (n == 0 || (n < 0 && errno != EAGAIN) ||
            send(slow.fds[i], &rest[at], 1, MSG_NOSIGNAL) < 0)
          closed[i] = true;
      }
      ++bytes_sent;
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(OperatorStatus(kOperator), 1);
  EXPECT_TRUE(OperatorStatus(kOthers).has_value());
  const int sent_while_operator = bytes_sent.load();
  // Their place is not theirs for ever: the server lets them go, unanswered, while they send.
  const auto deadline = Clock::now() + kGuard;
  auto all_closed = [&] {
    for (const auto& c : closed)
      if (!c) return false;
    return true;
  };
  while (!all_closed() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  done = true;
  loris.join();
  EXPECT_LT(sent_while_operator, 20) << "the operator waited for the slow clients to finish";
  EXPECT_TRUE(all_closed()) << "a slow request kept its place";
}

// Five hundred connections opened at once, none saying anything.
TEST_F(HostileClients, FiveHundredConnectionsAtOnceLockNobodyOut) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
    files.rlim_cur = 1200;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 1200) GTEST_SKIP() << "too few descriptors for 500 connections";
  Held crowd;
  for (int i = 0; i < 500; ++i) {
    const int fd = ConnectFrom(kOthers, port_, true);
    ASSERT_GE(fd, 0) << "connection " << i;
    crowd.fds.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(OperatorStatus(kOperator), 1);
  EXPECT_TRUE(OperatorStatus(kOthers).has_value());
}

// Streams from many addresses: the total stays below the connection limit, so short requests
// always find a place.
TEST_F(HostileClients, StreamsFromManyAddressesLeaveRoomForShortRequests) {
  Held streams;
  const char* addresses[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  for (const char* from : addresses)
    for (int i = 0; i < WebServer::kMaxStreamsPerAddress; ++i) {
      const int fd = ConnectFrom(from, port_);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, Get("/events")));
      streams.fds.push_back(fd);
    }
  const auto deadline = Clock::now() + kGuard;
  while (server_->Streams() < WebServer::kMaxStreams && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->Streams(), WebServer::kMaxStreams);
  const std::string refused = Exchange(port_, Get("/events"), kOperator);
  EXPECT_EQ(Status(refused), 503) << refused.substr(0, 200);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(OperatorStatus(kOperator), 1);
}

// Out of descriptors, in a process of its own: the server neither spins nor floods the log, and
// serves again once descriptors are free.
int RunOutOfDescriptors(const std::string& log_path) {
  // The log to a file of its own, to be counted.
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0 || dup2(log, STDERR_FILENO) < 0) return 10;
  close(log);
  WebView view("");
  WebStatus status;
  view.PublishStatus(StatusJson(status));
  std::string error;
  auto server = WebServer::Start("127.0.0.1:0", view, error);
  if (!server) return 11;
  const int port = server->Port();
  // Every descriptor taken but one, which the client takes.
  std::vector<int> filler;
  for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) filler.push_back(fd);
  if (errno != EMFILE || filler.empty()) return 12;
  close(filler.back());
  filler.pop_back();
  const int client = ConnectFrom("127.0.0.1", port);
  if (client < 0) return 13;
  if (!SendAll(client, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return 14;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(2s);
  getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double busy = seconds(after) - seconds(before);
  for (int fd : filler) close(fd);
  // The client waiting while there were none was let go; the next one is served.
  close(client);
  const std::string answer = Exchange(port, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  server.reset();
  std::fprintf(stderr, "busy %.3f s of 2 s\n", busy);
  if (busy > 0.5) return 20;  // spinning
  if (Status(answer) != 200) return 21;
  return 0;
}

TEST(WebServerDescriptors, OutOfDescriptorsNoSpinOneLineAndBackAfter) {
  const std::string log_path =
      ::testing::TempDir() + "web_emfile_" + std::to_string(getpid()) + ".log";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &files);
    _exit(RunOutOfDescriptors(log_path));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::ifstream log(log_path);
  std::string line, all;
  int lines = 0;
  while (std::getline(log, line)) {
    all += line + "\n";
    if (line.find("web server:") != std::string::npos) ++lines;
    if (line.find("busy ") == 0) std::printf("%s\n", line.c_str());
  }
  std::remove(log_path.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: it spun; 21: not served after; log:\n" << all;
  EXPECT_LE(lines, 1) << all;
}

}  // namespace
