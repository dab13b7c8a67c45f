#pragma once
// A W3C WebDriver client for tests, spoken straight to chromedriver over loopback: a session of
// headless Chromium, pages opened, elements found, clicked and typed into, scripts run. Every
// request has a deadline. Answers are read as text; scripts return strings, so the client needs
// no JSON library. No test framework inside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace webdriver {

using Clock = std::chrono::steady_clock;

inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The JSON string that starts at `at` (its opening quote), unescaped (\uXXXX below 0x80 only).
inline std::string ReadJsonString(const std::string& json, std::size_t at) {
  std::string out;
  for (std::size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] != '\\') {
      out += json[i];
      continue;
    }
    const char e = json[++i];
    if (e == 'n')
      out += '\n';
    else if (e == 't')
      out += '\t';
    else if (e == 'r')
      out += '\r';
    else if (e == 'u') {
      out += static_cast<char>(std::strtol(json.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
    } else
      out += e;
  }
  return out;
}

// The string value of the first `"key":` in `json`; empty when there is none.
inline std::string Field(const std::string& json, const std::string& key) {
  const std::string name = "\"" + key + "\"";
  auto at = json.find(name);
  if (at == std::string::npos) return {};
  at = json.find_first_not_of(" :", at + name.size());
  if (at == std::string::npos || json[at] != '"') return {};
  return ReadJsonString(json, at);
}

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

inline Answer Http(int port, const std::string& method, const std::string& path,
                   const std::string& body, std::chrono::milliseconds guard) {
  Answer answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return answer;
  }
  const std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  std::string text;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    const auto deadline = Clock::now() + guard;
    for (;;) {
      // A whole answer with Content-Length ends the read even if the connection stays.
      const auto head_end = text.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = text.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto length_at = head.find("\r\ncontent-length:");
        if (length_at != std::string::npos &&
            text.size() >= head_end + 4 + std::stoul(head.substr(length_at + 17)))
          break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd in{fd, POLLIN, 0};
      if (left <= 0 || poll(&in, 1, static_cast<int>(left)) != 1) break;
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  const auto head_end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return answer;
  answer.status = std::atoi(text.c_str() + 9);
  answer.body = text.substr(head_end + 4);
  return answer;
}

// chromedriver on a port of its own, with a headless Chromium session whose profile lives in
// `profile`. Ended (session, driver and browser) in every way out.
class Browser {
 public:
  static bool Available() {
    return access("/usr/bin/chromedriver", X_OK) == 0 && access("/usr/bin/chromium", X_OK) == 0;
  }

  Browser(int driver_port, const std::string& profile, std::string& error) : port_(driver_port) {
    // The browser's scratch folders (its socket among them, so the path must stay short) go into
    // a folder of this browser's own, removed with it: a browser killed at the end leaves them
    // behind otherwise, in /tmp.
    char scratch[] = "/tmp/autozoom-browser.XXXXXX";
    if (mkdtemp(scratch) != nullptr) scratch_ = scratch;
    const std::string port = "--port=" + std::to_string(driver_port);
    const std::string log = "--log-path=" + profile + ".driver.log";
    const std::string tmpdir = "TMPDIR=" + (scratch_.empty() ? std::string("/tmp") : scratch_);
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
      if (std::strncmp(*variable, "TMPDIR=", 7) != 0) environment.push_back(*variable);
    environment.push_back(const_cast<char*>(tmpdir.c_str()));
    environment.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // the browser's processes go with the driver
      execle("/usr/bin/chromedriver", "chromedriver", port.c_str(), log.c_str(),
             static_cast<char*>(nullptr), environment.data());
      _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Http(port_, "GET", "/status", "", std::chrono::seconds(2)).body.find("\"ready\":true") ==
           std::string::npos) {
      if (Clock::now() > deadline) {
        error = "chromedriver did not start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string args;
    for (const char* flag :
         {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--disable-dev-shm-usage", "--window-size=900,1100"})
      args += std::string(args.empty() ? "" : ",") + JsonString(flag);
    args += "," + JsonString("--user-data-dir=" + profile);
    const Answer created = Http(
        port_, "POST", "/session",
        R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:chromeOptions":{"binary":"/usr/lib/chromium/chromium","args":[)" +
            args + "]}}}}",
        std::chrono::seconds(60));
    session_ = Field(created.body, "sessionId");
    if (session_.empty()) error = "no browser session: " + created.body.substr(0, 300);
  }
  ~Browser() {
    if (!session_.empty())
      Http(port_, "DELETE", "/session/" + session_, "", std::chrono::seconds(10));
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!scratch_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_, ignored);
    }
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The answer's body; `ok` false when the driver said no.
  std::string Command(const std::string& method, const std::string& path, const std::string& body,
                      bool* ok = nullptr) {
    const Answer answer =
        Http(port_, method, "/session/" + session_ + path, body, std::chrono::seconds(30));
    if (ok) *ok = answer.status == 200;
    return answer.body;
  }
  bool Open(const std::string& url) {
    bool ok = false;
    Command("POST", "/url", "{\"url\":" + JsonString(url) + "}", &ok);
    return ok;
  }
  // The element's reference; empty when there is none.
  std::string Find(const std::string& css) {
    return Field(Command("POST", "/element",
                         "{\"using\":\"css selector\",\"value\":" + JsonString(css) + "}"),
                 "element-6066-11e4-a52e-4f735466cecf");
  }
  bool Click(const std::string& css) {
    const std::string element = Find(css);
    bool ok = false;
    if (!element.empty()) Command("POST", "/element/" + element + "/click", "{}", &ok);
    return ok;
  }
  bool Type(const std::string& css, const std::string& text) {
    const std::string element = Find(css);
    bool ok = false;
    if (!element.empty())
      Command("POST", "/element/" + element + "/value", "{\"text\":" + JsonString(text) + "}", &ok);
    return ok;
  }
  // Runs `script` (a function body that returns a string) in the page.
  std::string Script(const std::string& script) {
    const std::string body =
        Command("POST", "/execute/sync", "{\"script\":" + JsonString(script) + ",\"args\":[]}");
    const auto at = body.find("\"value\":\"");
    return at == std::string::npos ? std::string() : ReadJsonString(body, at + 8);
  }
  std::string Text(const std::string& css) {
    return Script("const e = document.querySelector(" + JsonString(css) +
                  "); return e ? e.textContent : '';");
  }
  // The page as a PNG, base64-encoded.
  std::string ScreenshotBase64() { return Field(Command("GET", "/screenshot", ""), "value"); }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string session_;
  std::string scratch_;  // the browser's TMPDIR
};

}  // namespace webdriver
