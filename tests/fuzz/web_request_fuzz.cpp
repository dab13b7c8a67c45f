// libFuzzer target: any bytes as a request to the web server, over a loopback socket, with the
// real web view behind it. A finding is a crash or a sanitizer report, a server that stops
// answering, or a command taken from a request that does not carry the token.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/web_server.h"
#include "app/web_view.h"

namespace {

const std::string kToken = "fuzz-t0ken-9f3b";

struct Station {
  WebView view{kToken};
  std::unique_ptr<WebServer> server;
  Station() {
    WebStatus status;
    status.frames_handled = 1;
    view.PublishStatus(StatusJson(status));
    std::string error;
    server = WebServer::Start("127.0.0.1:0", view, error);
    if (!server) std::abort();
  }
};

Station& TheStation() {
  static Station* station = new Station;  // lives for the whole run, as the fuzzer does
  return *station;
}

// Sends `bytes`, half-closes, and reads whatever comes until the server closes or is quiet for
// `quiet_ms` (a stream, or a request told to come later).
std::string Exchange(int port, const std::uint8_t* bytes, std::size_t size, int quiet_ms,
                     const char* from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = send(fd, bytes + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  for (;;) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, quiet_ms) != 1) break;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || answer.size() > (1u << 20)) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Station& station = TheStation();
  const int port = station.server->Port();
  Exchange(port, data, size, 200, "127.0.0.1");
  const bool had_token = std::string_view(reinterpret_cast<const char*>(data), size).find(kToken) !=
                         std::string_view::npos;
  if (!station.view.TakeCommands().empty() && !had_token) std::abort();  // moved without it
  // Still serving, to another address: the inputs' own may be over its share of connections
  // while requests that never came whole wait for their time to run out.
  static const char kProbe[] = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string answer = Exchange(port, reinterpret_cast<const std::uint8_t*>(kProbe),
                                      sizeof kProbe - 1, 10000, "127.0.0.2");
  if (answer.rfind("HTTP/1.1 200", 0) != 0) std::abort();
  return 0;
}
