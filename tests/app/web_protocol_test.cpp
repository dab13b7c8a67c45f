// The web view's server as a client meets it: its fixed routes and headers, requests it refuses
// and why, its limits (streams, sizes, slow readers), the control token, pictures on demand and
// a stop that never waits for a client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/control_token.h"
#include "app/web_server.h"
#include "app/web_view.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;

using namespace web_test;

// Every server in WebServerTest starts with this token through SetUp. The control cases build near
// misses from it, one character longer or one shorter, so a prefix or suffix match would show.
const std::string kToken = "s3cret-t0ken-for-tests";

// The request does not ask for the connection to close, so a reader has to know by itself when the
// answer is whole. Exchange does that by Content-Length.
std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}
// `extra` is zero or more whole header lines, each with its own "\r\n", because the "\r\n" that
// ends the head follows it directly. Content-Length: 0 makes the request complete at that blank
// line.
std::string Post(const std::string& path, const std::string& extra = {}) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + extra + "\r\n";
}

class WebServerTest : public ::testing::Test {
 protected:
  // The status is published before the server starts, so even the first /status.json finds
  // frames_handled at 7. Port 0 lets the system pick a free port, which Port() then tells.
  // ASSERT_TRUE leaves only this function, but a fatal failure under SetUp also makes gtest skip
  // the test's body.
  void StartWith(const std::string& token) {
    view_ = std::make_unique<WebView>(token);
    WebStatus status;
    status.frames_handled = 7;
    view_->PublishStatus(StatusJson(status));
    std::string error;
    server_ = WebServer::Start("127.0.0.1:0", *view_, error);
    ASSERT_TRUE(server_) << error;
    port_ = server_->Port();
  }
  void SetUp() override { StartWith(kToken); }
  // The server was given the view by reference and answers from it, so it has to go first.
  // Resetting an empty pointer does nothing, so a test may call this itself before gtest does.
  void TearDown() override {
    server_.reset();
    view_.reset();
  }
  // What the main thread would do: publish pictures and wake the streams, until `done`.
  void PublishPicturesWhile(const std::function<bool()>& waiting) {
    // Bounds the loop: if the request never ends, publishing stops after kGuard (10 s) and the
    // caller's own checks report it.
    const auto deadline = Clock::now() + kGuard;
    while (waiting() && Clock::now() < deadline) {
      // Pictures go out only when the view says they are wanted, so a request that failed to raise
      // that flag would get none here.
      if (view_->PicturesWanted()) {
        // 24 bytes are 4 x 2 pixels at three bytes each. The two pictures differ only in their
        // fill, 200 and 0.
        WebPicture colour{4, 2, std::vector<std::uint8_t>(24, 200)};
        WebPicture counted{4, 2, std::vector<std::uint8_t>(24, 0)};
        view_->PublishPictures(colour, counted);
      }
      server_->Wake();
      std::this_thread::sleep_for(20ms);
    }
  }

  // Declared before server_, so that even without TearDown the members' reverse destruction would
  // end the server before the view it uses.
  std::unique_ptr<WebView> view_;
  std::unique_ptr<WebServer> server_;
  int port_ = 0;
};

// Paths match exactly once the query is cut off: "/status.json?x=1" is served, "/app.js/" is not.
// A known path with the wrong method gets 405, an unknown one 404, and refusals must carry the
// same protective headers as pages.
TEST_F(WebServerTest, FixedRoutesOnlyEachWithItsMethodAndTheSafeHeaders) {
  const struct {
    std::string request;
    int status;
    std::string type;  // the start of Content-Type
  } cases[] = {
      {Get("/"), 200, "text/html"},
      {Get("/app.js"), 200, "text/javascript"},
      {Get("/app.css"), 200, "text/css"},
      {Get("/status.json"), 200, "application/json"},
      {Get("/status.json?x=1"), 200, "application/json"},
      {Get("/index.html"), 404, "text/plain"},
      {Get("/../../etc/passwd"), 404, "text/plain"},
      {Get("/app.js/"), 404, "text/plain"},
      {Get("/metrics"), 404, "text/plain"},
      {Get("/lens/tele"), 405, "text/plain"},
      {Post("/"), 405, "text/plain"},
      {Post("/status.json"), 405, "text/plain"},
      {"OPTIONS /lens/tele HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://elsewhere\r\n\r\n", 405,
       "text/plain"},
      {"DELETE /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "text/plain"},
      {"GET / HTTP/1.0\r\n\r\n", 200, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = Exchange(port_, c.request);
    EXPECT_EQ(Status(answer), c.status) << answer.substr(0, 200);
    // rfind with position 0 tests for a prefix, so a charset after the type is accepted.
    EXPECT_EQ(Header(answer, "Content-Type").rfind(c.type, 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(Header(answer, "Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(Header(answer, "X-Frame-Options"), "DENY");
    EXPECT_EQ(Header(answer, "X-Content-Type-Options"), "nosniff");
    // The OPTIONS case is what a browser sends before a cross-site POST. With 405 and no
    // Access-Control header, the browser does not go on to send the POST.
    EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << "no CORS";
    EXPECT_EQ(Header(answer, "Content-Length"), std::to_string(Body(answer).size()));
  }
  EXPECT_NE(Body(Exchange(port_, Get("/status.json"))).find("\"frames_handled\":7"),
            std::string::npos);
}

// The page runs under its own policy: nothing inline, nothing from elsewhere.
TEST_F(WebServerTest, PageNeedsNothingInlineNorFromElsewhere) {
  const std::string page = Body(Exchange(port_, Get("/")));
  for (const char* banned :
       {"<script>", "<style", "style=", "onclick", "http://", "https://", "//cdn"})
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  // Shows that the page really came: an empty body would pass every search above.
  EXPECT_NE(page.find("src=\"/app.js\""), std::string::npos);
  const std::string script = Body(Exchange(port_, Get("/app.js")));
  // The first three names are ways to keep data in the browser, where a token could outlive the
  // page. As for eval, a default-src 'self' policy without 'unsafe-eval' blocks it.
  for (const char* banned : {"localStorage", "sessionStorage", "document.cookie", "eval("})
    EXPECT_EQ(script.find(banned), std::string::npos) << banned;
}

// Status 0: the library itself closed the connection without a word, which is a refusal too.
TEST_F(WebServerTest, MalformedAndOversizedRequestsAreRefused) {
  const std::string host = "Host: 127.0.0.1\r\n";
  // The value alone is kMaxHead bytes long, so with its name and the request line the head is over
  // the limit.
  const std::string big_header = "X-Big: " + std::string(WebServer::kMaxHead, 'a') + "\r\n";
  std::string many_headers;
  // Counting from 0 through kMaxHeaders gives kMaxHeaders + 1 lines, one too many even before Host
  // is counted.
  for (int i = 0; i <= WebServer::kMaxHeaders; ++i)
    many_headers += "X-H" + std::to_string(i) + ": 1\r\n";
  const struct {
    std::string request;
    // Any one of these passes. Status gives 0 for whatever does not begin with "HTTP/1.1 ", an
    // empty answer included.
    std::vector<int> statuses;
  } cases[] = {
      {"GARBAGE\r\n\r\n", {400, 0}},
      {"GET /\r\n" + host + "\r\n", {400, 0}},
      {"GET / HTTP/1.1 extra\r\n" + host + "\r\n", {400, 505}},
      {"GET noslash HTTP/1.1\r\n" + host + "\r\n", {400}},
      {"G(T / HTTP/1.1\r\n" + host + "\r\n", {400, 404, 405}},
      {"GET / HTTP/2.0\r\n" + host + "\r\n", {505}},
      {"GET / FTP/1.0\r\n" + host + "\r\n", {400, 505}},
      {"GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", {400}},
      {"GET / HTTP/1.1\r\n" + host + "Bad Name: 1\r\n\r\n", {400}},
      {"GET / HTTP/1.1\r\n" + host + "X-A: a\x01z\r\n\r\n", {400}},
      {"GET / HTTP/1.1\r\n" + host + std::string("X\0A: 1\r\n", 9) + "\r\n", {400}},
      {"POST /lens/tele HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {501}},
      {"POST /lens/tele HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", {400}},
      {"POST /lens/tele HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", {400}},
      {"POST /lens/tele HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       {400}},
      {"POST /lens/tele HTTP/1.1\r\n" + host + "Content-Length: 99999\r\n\r\n", {413}},
      {"GET / HTTP/1.1\r\n" + host + big_header + "\r\n", {431}},
      {"GET / HTTP/1.1\r\n" + host + many_headers + "\r\n", {431}},
      {"GET /" + std::string(WebServer::kMaxHead + 10, 'p') + " HTTP/1.1\r\n" + host + "\r\n",
       {431, 414}},
      {"GET /" + std::string(4 * WebServer::kMaxHead, 'p') + " HTTP/1.1\r\n" + host + "\r\n",
       {431, 414, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const std::string answer = Exchange(port_, c.request);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), Status(answer)), c.statuses.end())
        << answer.substr(0, 200);
  }
  EXPECT_TRUE(view_->TakeCommands().empty()) << "a refused request moved something";
  // The server is still there for the next one.
  EXPECT_EQ(Status(Exchange(port_, Get("/status.json"))), 200);
}

// The head sent here lacks its closing blank line, so the server has to wait for more until its
// own time limit ends the wait.
TEST_F(WebServerTest, AHalfRequestIsDroppedInTimeAndHoldsNothing) {
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // Meanwhile others are served.
  EXPECT_EQ(Status(Exchange(port_, Get("/status.json"))), 200);
  // The server's limit plus 20 s of slack. ReadAnswer returns an empty string both when the server
  // closes silently and when the guard runs out, so the time waited is what tells them apart.
  const auto guard = WebServer::kRequestTime + 20s;
  const auto start = Clock::now();
  const std::string answer = ReadAnswer(fd, nullptr, guard);
  const auto waited = Clock::now() - start;
  close(fd);
  EXPECT_LT(waited, guard) << "never dropped";
  EXPECT_TRUE(answer.empty() || Status(answer) == 408) << answer;
}

// No Authorization header at all gives 401, one that does not hold the token gives 403, and two
// give 400 even when both are right. A token in a cookie or in the query counts as no header,
// hence 401.
TEST_F(WebServerTest, ControlNeedsTheRightTokenInTheAuthorizationHeader) {
  const struct {
    std::string route;
    std::string headers;
    int status;
  } cases[] = {
      {"/lens/tele", "", 401},
      {"/lens/tele", "Authorization: Bearer\r\n", 403},
      {"/lens/tele", "Authorization: Bearer wrong\r\n", 403},
      {"/lens/tele", "Authorization: Bearer " + kToken + "x\r\n", 403},
      {"/lens/tele", "Authorization: Bearer " + kToken.substr(1) + "\r\n", 403},
      {"/lens/tele", "Authorization: Basic " + kToken + "\r\n", 403},
      {"/lens/tele", "Authorization: " + kToken + "\r\n", 403},
      {"/lens/tele", "Cookie: token=" + kToken + "\r\n", 401},
      {"/lens/tele?token=" + kToken, "", 401},
      {"/lens/tele",
       "Authorization: Bearer " + kToken + "\r\nAuthorization: Bearer " + kToken + "\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.headers);
    EXPECT_EQ(Status(Exchange(port_, Post(c.route, c.headers))), c.status);
  }
  // Checked once after all the cases, as a command let through by one of them would still be
  // queued.
  EXPECT_TRUE(view_->TakeCommands().empty()) << "moved without the token";

  const struct {
    std::string route;
    WebAction action;
  } routes[] = {
      {"/lens/tele", WebAction::Tele},     {"/lens/wide", WebAction::Wide},
      {"/lens/stop", WebAction::ZoomStop}, {"/auto/on", WebAction::AutoOn},
      {"/auto/off", WebAction::AutoOff},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.route);
    const std::string answer =
        Exchange(port_, Post(r.route, "Authorization: Bearer " + kToken + "\r\n"));
    EXPECT_EQ(Status(answer), 202) << answer;
    // TakeCommands empties the queue, so each round finds exactly its own command. The 202 says
    // only that the command was accepted; carrying it out is left to whoever takes it.
    const std::vector<WebCommand> commands = view_->TakeCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].action, r.action);
    EXPECT_EQ(commands[0].peer, "127.0.0.1");
  }
}

TEST_F(WebServerTest, WithoutATokenFileNothingCanBeDriven) {
  // SetUp has already started a server with kToken; it has to be stopped before StartWith replaces
  // the view it uses.
  TearDown();
  StartWith("");
  const std::string answer = Exchange(port_, Post("/lens/tele", "Authorization: Bearer \r\n"));
  EXPECT_EQ(Status(answer), 403) << answer;
  EXPECT_NE(Body(answer).find("--web-control"), std::string::npos) << answer;
  EXPECT_TRUE(view_->TakeCommands().empty());
}

TEST_F(WebServerTest, PicturesAreTakenWhenAskedForAndSentAsJpeg) {
  EXPECT_FALSE(view_->PicturesWanted()) << "nobody asked yet";
  for (const char* path : {"/snapshot.jpg", "/counted.jpg"}) {
    SCOPED_TRACE(path);
    // The request waits until a picture is published, so it runs on a thread of its own while this
    // one plays the publisher. The lambda holds `path` by reference, which is sound because get()
    // below ends the request within the same round.
    std::future<std::string> answer =
        std::async(std::launch::async, [&] { return Exchange(port_, Get(path)); });
    // A wait of 0 s only polls: it asks whether the answer is there without holding up the
    // publishing.
    PublishPicturesWhile([&] { return answer.wait_for(0s) != std::future_status::ready; });
    const std::string got = answer.get();
    EXPECT_EQ(Status(got), 200) << got.substr(0, 200);
    EXPECT_EQ(Header(got, "Content-Type"), "image/jpeg");
    // FF D8 is the marker that starts every JPEG.
    EXPECT_EQ(Body(got).substr(0, 2), "\xff\xd8") << "not a JPEG";
  }
}

// One address holds its share of event streams, no more; short requests still get in.
TEST_F(WebServerTest, StreamsBeyondAnAddressShareAreToldToComeBackLater) {
  // Gives the socket, which the caller must close, and what was read. Reading ends at the first
  // event, or at a whole answer that is not 200. WholeAnswer alone would not do for an open
  // stream, since it needs a Content-Length.
  auto open_stream = [&] {
    const int fd = Connect(port_);
    if (fd < 0 || !SendAll(fd, Get("/events"))) return std::make_pair(fd, std::string());
    return std::make_pair(fd, ReadAnswer(fd, [](const std::string& a) {
                            return a.find("data: ") != std::string::npos ||
                                   (Status(a) != 200 && WholeAnswer(a));
                          }));
  };
  std::vector<int> held;
  for (int i = 0; i < WebServer::kMaxStreamsPerAddress; ++i) {
    const auto [fd, answer] = open_stream();
    ASSERT_GE(fd, 0);
    ASSERT_NE(answer.find("text/event-stream"), std::string::npos) << answer;
    held.push_back(fd);
  }
  EXPECT_EQ(server_->Streams(), WebServer::kMaxStreamsPerAddress);
  // Asking again and again changes nothing: each extra stream gets 503, and a short request from
  // the same address is still served after it.
  for (int i = 0; i < 3; ++i) {
    const auto [fd, answer] = open_stream();
    EXPECT_EQ(Status(answer), 503) << answer.substr(0, 200);
    close(fd);
    EXPECT_EQ(Status(Exchange(port_, Get("/status.json"))), 200);
  }
  close(held.back());
  held.pop_back();
  // The place is free once the server has seen the client go (at its next keep-alive at most).
  std::string answer;
  int fd = -1;
  // Three keep-alive periods, where one should be enough for the server to notice the closed
  // client.
  const auto deadline = Clock::now() + std::chrono::seconds(3 * WebServer::kKeepAliveSeconds);
  while (Clock::now() < deadline) {
    std::tie(fd, answer) = open_stream();
    if (answer.find("text/event-stream") != std::string::npos) break;
    close(fd);
    // Keeps fd at -1 unless the last try opened a stream, so the close after the loop never closes
    // a descriptor twice.
    fd = -1;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(answer.find("text/event-stream"), std::string::npos) << answer.substr(0, 200);
  if (fd >= 0) close(fd);
  for (int held_fd : held) close(held_fd);
}

// A client that reads nothing misses events; it never holds the others, and when it reads at
// last it gets whole events, the newest among them.
TEST_F(WebServerTest, ASlowStreamMissesEventsAndHoldsNobody) {
  const int slow = Connect(port_);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendAll(slow, Get("/events")));
  // 30 MB in all: more than the socket buffers on both sides can hold.
  const std::string filler(100000, 'x');
  constexpr int kEvents = 300;
  for (int i = 1; i <= kEvents; ++i) {
    view_->PublishStatus("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + filler + "\"}");
    server_->Wake();
    // Six checks, at events 50, 100 and so on to 300, while the slow client still has read
    // nothing.
    if (i % 50 == 0) {
      EXPECT_EQ(Status(Exchange(port_, Get("/status.json"))), 200);
    }
  }
  const std::string last = "{\"n\":" + std::to_string(kEvents) + ",";
  const std::string stream = ReadAnswer(
      slow,
      [&](const std::string& a) {
        // From its "data: " to the blank line the newest event takes 100,026 bytes, so the last
        // 100,100 hold it. Searching the whole text after each read of at most 8192 bytes would go
        // over megabytes again and again. The min keeps a.size() - tail from wrapping below zero.
        const std::size_t tail = std::min(a.size(), filler.size() + 100);  // the newest event
        return a.size() >= 2 && a.compare(a.size() - 2, 2, "\n\n") == 0 &&
               a.find("data: " + last, a.size() - tail) != std::string::npos;
      },
      60s);  // megabytes to read: slow under the sanitizers
  close(slow);
  const std::string body = Body(stream);
  int events = 0;
  // The filler is nothing but x, so "data: " can only be found where an event starts.
  for (std::size_t at = body.find("data: "); at != std::string::npos;
       at = body.find("data: ", at + 1)) {
    const auto end = body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos) << "an event cut short";
    // The events published above end with the pad's closing quote and brace, so one cut within its
    // x's fails here.
    EXPECT_EQ(body.compare(end - 2, 2, "\"}"), 0) << "an event cut short";
    ++events;
  }
  EXPECT_NE(body.find("data: " + last), std::string::npos) << "the newest event never came";
  // Strictly fewer than 300: together with the check above, this shows that older events were
  // skipped and the newest was kept.
  EXPECT_LT(events, kEvents) << "nothing was dropped for a client that did not read";
}

// Stopping wakes the server's thread at once: clients holding connections, streams among
// them, do not hold up the end.
TEST_F(WebServerTest, StopsAtOnceWhateverClientsHold) {
  const int idle = Connect(port_);
  const int half = Connect(port_);
  const int stream = Connect(port_);
  ASSERT_TRUE(idle >= 0 && half >= 0 && stream >= 0);
  ASSERT_TRUE(SendAll(half, "GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(SendAll(stream, Get("/events")));
  // Waits for the first event, so that the stream is really open on the server when the stop
  // begins.
  ReadAnswer(stream, [](const std::string& a) { return a.find("data: ") != std::string::npos; });
  // The stop runs on another thread so that this one can time it. TearDown resets server_ again,
  // which by then is empty.
  std::future<void> stopped = std::async(std::launch::async, [&] { server_.reset(); });
  ASSERT_EQ(stopped.wait_for(kGuard), std::future_status::ready) << "the stop waited for clients";
  // The clients see the end.
  EXPECT_EQ(ReadAnswer(stream).find("HTTP"), std::string::npos);
  for (int fd : {idle, half, stream}) close(fd);
}

TEST(WebStart, AnAddressThatCannotBeHadIsRefused) {
  WebView view("");
  std::string error;
  // Stays alive through the loop to hold its port, which the first case then asks for and cannot
  // get.
  auto first = WebServer::Start("127.0.0.1:0", view, error);
  ASSERT_TRUE(first) << error;
  const struct {
    std::string listen;
  } cases[] = {{"127.0.0.1:" + std::to_string(first->Port())}, {"192.0.2.1:80"}, {"nonsense"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    // Cleared each time, so a reason found afterwards was written by this very Start.
    error.clear();
    EXPECT_FALSE(WebServer::Start(c.listen, view, error));
    EXPECT_FALSE(error.empty());
  }
}

// The pairs differ in the last character, by one missing or by one extra. The final one is three
// bytes long, "ab" and a NUL, which a C string comparison would take for "ab".
TEST(WebControlToken, SecretsCompareWhole) {
  const struct {
    std::string given, expected;
    bool same;
  } cases[] = {
      {"abc", "abc", true},   {"abd", "abc", false}, {"ab", "abc", false},
      {"abcd", "abc", false}, {"", "abc", false},    {std::string("ab\0", 3), "ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameSecret(c.given, c.expected), c.same) << c.given;
}

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process id, so test processes running side by side do not share files. Anything
    // left under the same name is removed first.
    dir_ = ::testing::TempDir() + "web_token_" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // After a failure the files stay, to be looked at.
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  // The temporary ofstream closes at the end of its statement, so the content is written before
  // the mode changes. chmod comes last because 0400 would bar an ordinary user from opening the
  // file to write, and because it sets the mode regardless of the umask.
  std::string Write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(TokenFileTest, OnlyAFileItsOwnerAloneMayReadHoldsTheToken) {
  const struct {
    std::string content;
    mode_t mode;
    bool taken;
    // The token expected when the file is taken, otherwise a piece of the reason that must appear
    // in the error.
    std::string token_or_reason;
  } cases[] = {
      {"tok3n\n", 0600, true, "tok3n"},
      {"tok3n", 0400, true, "tok3n"},
      {"tok3n\r\n", 0600, true, "tok3n"},
      {"tok3n\n", 0640, false, "chmod 600"},
      {"tok3n\n", 0604, false, "mode 0604"},
      {"tok3n\n", 0620, false, "chmod 600"},
      {"", 0600, false, "one line"},
      {"\n", 0600, false, "one line"},
      {"two words\n", 0600, false, "printable"},
      {"line\nline\n", 0600, false, "printable"},
      {std::string(2000, 'a'), 0600, false, "one line"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The trace shows the mode in decimal: 0600 reads as 384, 0640 as 416.
    SCOPED_TRACE(c.content.substr(0, 20) + " mode " + std::to_string(c.mode));
    // A new name for each case, since an ordinary user could not write again to the file left at
    // 0400.
    const std::string path = Write("token" + std::to_string(i++), c.content, c.mode);
    // Fresh strings each round, so no token or reason from an earlier case can satisfy the checks.
    std::string token, error;
    EXPECT_EQ(ReadControlToken(path, token, error), c.taken) << error;
    if (c.taken) {
      EXPECT_EQ(token, c.token_or_reason);
    } else {
      EXPECT_NE(error.find(c.token_or_reason), std::string::npos) << error;
    }
  }
  std::string token, error;
  // A directory can exist and be its owner's alone, yet it holds no line to read, so it is refused
  // like a missing file.
  EXPECT_FALSE(ReadControlToken(dir_, token, error));
  EXPECT_FALSE(ReadControlToken(dir_ + "/missing", token, error));
}

}  // namespace
