#pragma once
// A raw HTTP client for the web server's tests: sockets on loopback (from a chosen loopback
// address when asked), requests sent as bytes, answers read with a deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace web_test {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kGuard{10000};

// A socket connected from `from` (a loopback address) to 127.0.0.1:port; -1 when it cannot.
inline int ConnectFrom(const char* from, int port, bool nonblocking = false) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
      (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
       (nonblocking && errno == EINPROGRESS)))
    return fd;
  close(fd);
  return -1;
}

inline int Connect(int port) {
  return ConnectFrom("127.0.0.1", port);
}

inline bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The first answer in `bytes` is whole: its head and as much body as its Content-Length says.
inline bool WholeAnswer(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = bytes.substr(0, end);
  const auto at = head.find("\r\nContent-Length: ");
  if (at == std::string::npos) return false;  // to its end
  return bytes.size() >= end + 4 + std::stoul(head.substr(at + 18));
}

// Reads until the server closes, or until `enough` holds, or the guard runs out.
inline std::string ReadAnswer(int fd,
                              const std::function<bool(const std::string&)>& enough = nullptr,
                              std::chrono::milliseconds guard = kGuard) {
  std::string answer;
  const auto deadline = Clock::now() + guard;
  while (!(enough && enough(answer))) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd in{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&in, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// One raw request, its whole answer (the connection may stay open after it).
inline std::string Exchange(int port, const std::string& request, const char* from = "127.0.0.1") {
  const int fd = ConnectFrom(from, port);
  if (fd < 0) return "no connection";
  std::string answer = SendAll(fd, request) ? ReadAnswer(fd, WholeAnswer) : "cannot send";
  close(fd);
  return answer;
}

inline int Status(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

inline std::string Header(const std::string& answer, const std::string& name) {
  const auto head = answer.substr(0, answer.find("\r\n\r\n"));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + 4 + name.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

inline std::string Body(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

}  // namespace web_test
