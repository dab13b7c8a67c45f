#include "app/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Refused clients get their 503 and a moment to read it; beyond these many at once they are
// closed without a word.
constexpr int kMaxRefused = 4 * WebServer::kMaxClients;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && !std::strchr("!#$%&'*+-.^_`|~", c)) return false;
  return true;
}

std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

HttpResponse Plain(int status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(text) + "\n";
  return response;
}

std::string Head(const HttpResponse& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     StatusText(response.status) + "\r\nContent-Type: " + response.content_type +
                     "\r\n";
  if (!response.stream) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head +=
      "Cache-Control: no-store\r\n"
      "Content-Security-Policy: default-src 'self'\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

bool SplitListen(const std::string& listen, sockaddr_storage& address, socklen_t& length) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = listen.substr(0, colon);
  int port = -1;
  const char* end = listen.data() + listen.size();
  auto [ptr, ec] = std::from_chars(listen.data() + colon + 1, end, port);
  if (ec != std::errc() || ptr != end || port < 0 || port > 65535) return false;
  address = {};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) == 1;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  length = sizeof *v4;
  return inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

std::string PeerAddress(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text,
              sizeof text);
  else if (address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text,
              sizeof text);
  return text;
}

}  // namespace

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

struct WebServer::Client {
  enum class State { Reading, Waiting, Writing, Streaming, Lingering };
  int fd = -1;
  bool counted = true;  // one of the kMaxClients; false: refused, being told so
  std::string peer;
  State state = State::Reading;
  Clock::time_point deadline;
  std::string in;
  std::size_t head_size = 0, body_size = 0;  // once the head is whole
  HttpRequest request;
  std::string out;
  std::size_t sent = 0;
  std::uint64_t seen = 0;  // the stream's last part
  bool closed = false;
};

std::unique_ptr<WebServer> WebServer::Start(const std::string& listen, HttpHandler& handler,
                                            std::string& error) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!SplitListen(listen, address, length)) {
    error = "not ADDRESS:PORT";
    return nullptr;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::strerror(errno);
    close(fd);
    return nullptr;
  }
  const int port =
      ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  std::unique_ptr<WebServer> server(new WebServer(fd, port, handler));
  if (pipe2(server->wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  try {
    server->thread_ = std::thread(&WebServer::Run, server.get());
  } catch (const std::system_error& e) {
    error = e.what();
    return nullptr;
  }
  return server;
}

WebServer::WebServer(int listen_fd, int port, HttpHandler& handler)
    : listen_fd_(listen_fd), port_(port), handler_(handler) {}

WebServer::~WebServer() {
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
  for (auto& client : list_) close(client->fd);
  for (int fd : wake_)
    if (fd >= 0) close(fd);
  close(listen_fd_);
}

void WebServer::Wake() {
  const char byte = 1;
  if (wake_[1] >= 0) [[maybe_unused]]
    const ssize_t n = write(wake_[1], &byte, 1);  // full: awake
}

void WebServer::Run() {
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    const auto now = Clock::now();
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    auto next = Clock::time_point::max();
    for (const auto& client : list_) {
      short events = POLLIN;
      if (client->state == Client::State::Writing ||
          (client->state == Client::State::Streaming && client->sent < client->out.size()))
        events |= POLLOUT;
      fds.push_back({client->fd, events, 0});
      if (client->state != Client::State::Streaming) next = std::min(next, client->deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, 60000));
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (stop_.load()) break;

    bool woken = false;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      woken = true;
    }
    if (fds[1].revents & POLLIN) Accept();
    const auto after = Clock::now();
    for (std::size_t i = 0; i + 2 < fds.size() && i < list_.size(); ++i) {
      Client& client = *list_[i];
      const short revents = fds[i + 2].revents;
      if (client.state == Client::State::Reading && (revents & (POLLIN | POLLHUP | POLLERR)))
        ReadFrom(client);
      else if (client.state == Client::State::Lingering ||
               client.state == Client::State::Streaming || client.state == Client::State::Waiting) {
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
          char drain[1024];
          const ssize_t n = recv(client.fd, drain, sizeof drain, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) client.closed = true;
        }
      }
      if (client.closed) continue;
      if (client.state == Client::State::Waiting && woken) Answer(client);
      const bool was_pending = client.sent < client.out.size();
      if ((client.state == Client::State::Writing || client.state == Client::State::Streaming) &&
          was_pending)
        WriteTo(client);
      // A stream that has taken the last part gets the newest one, whatever came in between.
      if (client.state == Client::State::Streaming && !client.closed &&
          client.sent == client.out.size() && (woken || was_pending)) {
        if (auto part = handler_.NextStreamPart(client.seen)) {
          client.out = std::move(*part);
          client.sent = 0;
          WriteTo(client);
        }
      }
      if (client.closed || client.state == Client::State::Streaming || after < client.deadline)
        continue;
      if (client.state == Client::State::Waiting)
        Finish(client, Plain(503, "the station has nothing to show yet"));
      else if (client.state == Client::State::Reading && !client.in.empty())
        Finish(client, Plain(408, "the request did not come whole in time"));
      else
        client.closed = true;
    }
    for (auto it = list_.begin(); it != list_.end();) {
      if ((*it)->closed) {
        close((*it)->fd);
        if ((*it)->counted) clients_.fetch_sub(1, std::memory_order_relaxed);
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void WebServer::Accept() {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // none waiting (or one that went before it was taken)
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->peer = PeerAddress(address);
    client->deadline = Clock::now() + std::chrono::seconds(kRequestSeconds);
    if (clients_.load(std::memory_order_relaxed) >= kMaxClients) {
      const auto refused =
          std::count_if(list_.begin(), list_.end(), [](const auto& c) { return !c->counted; });
      if (refused >= kMaxRefused) {
        close(fd);
        continue;
      }
      client->counted = false;
      list_.push_back(std::move(client));
      Finish(*list_.back(), Plain(503, "too many clients; try again later"));
      continue;
    }
    clients_.fetch_add(1, std::memory_order_relaxed);
    list_.push_back(std::move(client));
  }
}

void WebServer::ReadFrom(Client& client) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      client.closed = true;  // gone before its request was whole
      return;
    }
    if (n < 0) break;
    client.in.append(buffer, static_cast<std::size_t>(n));
    if (client.in.size() > kMaxHead + kMaxBody) break;
  }
  if (client.head_size == 0) {
    const auto end = client.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (client.in.size() > kMaxHead) Finish(client, Plain(431, "the request's head is too long"));
      return;
    }
    if (end + 4 > kMaxHead) {
      Finish(client, Plain(431, "the request's head is too long"));
      return;
    }
    client.head_size = end + 4;
    // The request line: METHOD SP TARGET SP HTTP/1.x
    const std::string_view head(client.in.data(), end);
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      Finish(client, Plain(400, "not an HTTP request line"));
      return;
    }
    HttpRequest& request = client.request;
    request.method = std::string(line.substr(0, sp1));
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(request.method) || target.empty() || target.front() != '/') {
      Finish(client, Plain(400, "not an HTTP request line"));
      return;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      Finish(client, Plain(version.rfind("HTTP/", 0) == 0 ? 505 : 400, "HTTP/1.1 only"));
      return;
    }
    for (unsigned char c : target)
      if (c <= ' ' || c >= 0x7f) {
        Finish(client, Plain(400, "not an HTTP request line"));
        return;
      }
    request.path = std::string(target.substr(0, target.find('?')));
    int count = 0;
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      const auto eol = rest.find("\r\n");
      const std::string_view field = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
      const auto colon = field.find(':');
      // No folded lines, no blanks before the colon: a header means one thing only.
      if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) {
        Finish(client, Plain(400, "a header line that is not NAME: VALUE"));
        return;
      }
      if (++count > kMaxHeaders) {
        Finish(client, Plain(431, "too many headers"));
        return;
      }
      const std::string name = Lower(std::string(field.substr(0, colon)));
      const std::string value = Trim(field.substr(colon + 1));
      for (unsigned char c : value)
        if ((c < ' ' && c != '\t') || c == 0x7f) {
          Finish(client, Plain(400, "a control character in a header"));
          return;
        }
      if (request.headers.count(name) &&
          (name == "content-length" || name == "authorization" || name == "host")) {
        Finish(client, Plain(400, "the header " + name + " twice"));
        return;
      }
      request.headers[name] = value;
    }
    if (request.headers.count("transfer-encoding")) {
      Finish(client, Plain(501, "no transfer encodings; send Content-Length"));
      return;
    }
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      const std::string& text = it->second;
      std::size_t length = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        Finish(client, Plain(400, "Content-Length is not a number"));
        return;
      }
      if (length > kMaxBody) {
        Finish(client, Plain(413, "the body is too long"));
        return;
      }
      client.body_size = length;
    }
  }
  if (client.in.size() < client.head_size + client.body_size) return;  // the body is still coming
  client.request.peer = client.peer;
  client.request.received = Clock::now();
  client.in.clear();
  client.in.shrink_to_fit();
  Answer(client);
}

void WebServer::Answer(Client& client) {
  HttpResponse response = handler_.Respond(client.request);
  if (response.later) {
    client.state = Client::State::Waiting;  // the deadline still counts
    return;
  }
  Finish(client, response);
}

void WebServer::Finish(Client& client, const HttpResponse& response) {
  client.out = Head(response);
  if (client.request.method != "HEAD") client.out += response.body;
  client.sent = 0;
  if (response.stream) {
    client.state = Client::State::Streaming;
    if (auto part = handler_.NextStreamPart(client.seen)) client.out += *part;
  } else {
    client.state = Client::State::Writing;
    client.deadline = Clock::now() + std::chrono::seconds(kRequestSeconds);
  }
  WriteTo(client);
}

void WebServer::WriteTo(Client& client) {
  while (client.sent < client.out.size()) {
    const ssize_t n = send(client.fd, client.out.data() + client.sent,
                           client.out.size() - client.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      client.closed = true;
      return;
    }
    client.sent += static_cast<std::size_t>(n);
  }
  if (client.state != Client::State::Writing) return;
  // All said: the client closes first, so what it sent late does not turn into a reset that
  // could cost it the answer.
  shutdown(client.fd, SHUT_WR);
  client.state = Client::State::Lingering;
  client.deadline = Clock::now() + std::chrono::seconds(kLingerSeconds);
}
