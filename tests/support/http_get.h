#pragma once
// A small HTTP/1.0 client for tests of the station's metrics, a loopback socket or a free loopback
// port to give a server, and the TCP ports a process listens on. Every wait has a deadline; nothing
// blocks. No test framework inside.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace http_test {

using Clock = std::chrono::steady_clock;

struct Reply {
  int status = 0;  // 0: no answer (the reason is in error)
  std::string body;
  std::string error;
};

// One request to 127.0.0.1:port, read to the end of the answer.
// `host`: the name the request gives in its Host header.
inline Reply Request(int port, const std::string& method, const std::string& target,
                     std::chrono::milliseconds guard = std::chrono::seconds(10),
                     const std::string& host = "127.0.0.1") {
  Reply reply;
  const auto deadline = Clock::now() + guard;
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(ms.count() > 0 ? ms.count() : 0);
  };
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, {}, "no socket"};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    reply.error = "connect refused";
  } else {
    pollfd out{fd, POLLOUT, 0};
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (poll(&out, 1, left()) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 ||
        so_error != 0) {
      reply.error = "cannot connect";
    } else {
      const std::string request =
          method + " " + target + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        reply.error = "cannot send";
      } else {
        for (;;) {
          pollfd in{fd, POLLIN, 0};
          if (poll(&in, 1, left()) != 1) {
            reply.error = "no whole answer before the deadline";
            break;
          }
          char buffer[4096];
          const ssize_t n = read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          answer.append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
  close(fd);
  if (!reply.error.empty()) return reply;
  const auto head_end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/", 0) != 0 || head_end == std::string::npos)
    return {0, {}, "not an HTTP answer: " + answer.substr(0, 80)};
  std::istringstream(answer.substr(answer.find(' ') + 1, 3)) >> reply.status;
  reply.body = answer.substr(head_end + 4);
  return reply;
}

inline Reply Get(int port, const std::string& target,
                 std::chrono::milliseconds guard = std::chrono::seconds(10)) {
  return Request(port, "GET", target, guard);
}

// A socket listening on 127.0.0.1 at a port the system chose (*port); -1 when none can be made.
inline int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A port nobody listens on right now (the system's choice for a socket bound to port 0).
inline int FreeLoopbackPort() {
  int port = 0;
  const int fd = ListenOnLoopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

// The TCP sockets process `pid` listens on, as "ADDRESS:PORT" (IPv4 dotted, IPv6 in the kernel's
// hexadecimal): its descriptors' socket inodes matched against the kernel's socket tables.
inline std::set<std::string> ListeningSockets(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* dir = opendir((proc + "/fd").c_str())) {
    while (const dirent* entry = readdir(dir)) {
      char target[256];
      const std::string link = proc + "/fd/" + entry->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string text(target, static_cast<std::size_t>(n));
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(dir);
  }
  std::set<std::string> listening;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeouts >> inode;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: LISTEN
      const auto colon = local.find(':');
      const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
      std::string address = local.substr(0, colon);
      if (address.size() == 8) {
        in_addr v4{};
        v4.s_addr = static_cast<in_addr_t>(std::stoul(address, nullptr, 16));  // host order
        address = inet_ntoa(v4);
      }
      listening.insert(address + ":" + std::to_string(port));
    }
  }
  return listening;
}

}  // namespace http_test
