/*
 * Serves HTTP through libmicrohttpd's polling thread and passes accepted requests to an
 * HttpHandler. Start binds the socket, starts the daemon, then the ticker thread; the library
 * calls back through the free functions here, which cast their opaque pointer and forward to
 * WebServer. Access runs several times per request: with the head, which it checks, with pieces of
 * body, which it counts, and then for the answer, which Answer queues. Connections with nothing to
 * send yet are suspended, and Wake or the ticker resumes them to ask again. mutex_ guards what the
 * library's thread, the ticker and callers of Wake share.
 */
#include "app/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/options.h"
#include "platform/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// The library's lines: at most one this often, the others counted: a loop of failing accepts (no
// descriptors left) or a client sending garbage costs a line a minute, not a flood.
constexpr auto kLogEvery = std::chrono::seconds(60);

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `start` must already be in lower case, since only `text` is folded.
bool StartsWithNoCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
  return true;
}

// The newline is added here, so callers pass the bare message; the content type stays at
// HttpResponse's plain text.
HttpResponse Plain(int status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(text) + "\n";
  return response;
}

// Splits at the last colon, so that the colons of a bracketed IPv6 address stay with the host:
// "[::1]:8080" gives "[::1]" and 8080. Only numeric addresses pass, since inet_pton looks up no
// names: "localhost:80" is refused. After a false return `address` and `v6` may be partly filled.
bool SplitListen(const std::string& listen, sockaddr_storage& address, bool& v6) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = listen.substr(0, colon);
  int port = -1;
  const char* end = listen.data() + listen.size();
  auto [ptr, ec] = std::from_chars(listen.data() + colon + 1, end, port);
  // The number must reach the end of the text: "80x" stops early and an empty port gives an error
  // code, so both are refused.
  if (ec != std::errc() || ptr != end || port < 0 || port > 65535) return false;
  address = {};
  v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&address);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

// An address as a Host header names it: dotted, or in brackets.
std::string AddressText(const sockaddr* address, bool brackets) {
  // The "?" stays as the answer for an address family that is neither IPv4 nor IPv6.
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
  }
  if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
    if (!brackets) return text;
    std::string named(1, '[');
    named.append(text).push_back(']');
    return named;
  }
  return text;
}

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  if (address->sa_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return false;
}

// The name part of a Host value: without its port, an IPv6 address kept in its brackets.
std::string HostName(const std::string& host) {
  // Without a closing bracket find gives npos, npos + 1 wraps to 0, and the name comes out empty.
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  // "localhost:8080" gives "localhost"; with no colon rfind gives npos and the whole text is kept.
  return host.substr(0, host.rfind(':'));
}

void LogFromLibrary(void* server, const char* format, va_list arguments) {
  // Saved before another call can overwrite it: the test below needs the value that the library's
  // failed call left.
  const int error = errno;
  char text[512];
  // A longer line is cut to 511 characters and still ends in a NUL.
  std::vsnprintf(text, sizeof text, format, arguments);
  auto& web = *static_cast<WebServer*>(server);
  // Out of descriptors the library tries to accept again at once, for ever, while it has no
  // connection to wait for: the waiting client is shed instead (see Shed).
  if (std::strstr(text, "ccept") &&
      (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM))
    web.Shed();
  web.Log(text);
}

// `server` is the pointer given to MHD_start_daemon. Access returns a plain int, as the header
// only forward-declares the library's types; a zero becomes MHD_NO, on which the library closes
// the connection.
MHD_Result AccessFromLibrary(void* server, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* upload,
                             size_t* upload_size, void** context) {
  return static_cast<WebServer*>(server)->Access(connection, url, method, version, upload,
                                                 upload_size, context) != 0
             ? MHD_YES
             : MHD_NO;
}

ssize_t ReadFromLibrary(void* stream, uint64_t, char* buffer, size_t max);
void StreamGoneFromLibrary(void* stream);

void CompletedFromLibrary(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode);

// A name as HTTP allows it: letters, digits and the marks listed below. An empty text, a blank or
// a colon fails. Used for header names and for the method.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

// What TakeHeader carries from one header to the next. `headers` points into the request being
// built and is not owned. A nonzero `status` means the head is refused, and `fault` is then the
// text of the answer.
struct HeaderWalk {
  std::map<std::string, std::string>* headers;
  std::size_t size = 0;  // of the head so far
  int count = 0;
  std::string fault;  // why the head is refused
  int status = 0;
};

// Called by the library once per header. MHD_NO ends the walk, so the first fault found is the one
// reported, and a header is stored only after it has passed each check.
MHD_Result TakeHeader(void* walk_pointer, MHD_ValueKind, const char* key, size_t key_size,
                      const char* value, size_t value_size) {
  auto& walk = *static_cast<HeaderWalk*>(walk_pointer);
  if (walk.status) return MHD_NO;
  // A header without a value may come as a null pointer and is taken as empty text.
  const std::string_view name(key, key_size), text(value ? value : "", value ? value_size : 0);
  // A NUL would cut the text short for whoever reads it as C: the head means one thing only.
  if (name.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos ||
      std::strlen(key) != key_size || (value && std::strlen(value) != value_size)) {
    walk.status = 400;
    walk.fault = "a NUL in the request's head";
    return MHD_NO;
  }
  // No blanks before the colon: a header means one thing only.
  if (!IsToken(name)) {
    walk.status = 400;
    walk.fault = "a header line that is not NAME: VALUE";
    return MHD_NO;
  }
  // Tab is the one control character let through; bytes above 0x7f pass as they are.
  for (unsigned char c : text)
    if ((c < ' ' && c != '\t') || c == 0x7f) {
      walk.status = 400;
      walk.fault = "a control character in a header";
      return MHD_NO;
    }
  // Each header costs its name, its value and 4 more: "Host: a" adds 4 + 1 + 4 = 9.
  walk.size += name.size() + text.size() + 4;
  // Both limits are inclusive: the 64th header is taken and the 65th refused, and a head of
  // exactly 8192 still passes.
  if (++walk.count > WebServer::kMaxHeaders || walk.size > WebServer::kMaxHead) {
    walk.status = 431;
    walk.fault =
        walk.count > WebServer::kMaxHeaders ? "too many headers" : "the request's head is too long";
    return MHD_NO;
  }
  const std::string lower = Lower(std::string(name));
  // These three decide where the body ends, who may command and which name is meant, so two of
  // them would leave the meaning open. With other repeated headers the later value replaces the
  // earlier one.
  if (walk.headers->count(lower) &&
      (lower == "content-length" || lower == "authorization" || lower == "host")) {
    walk.status = 400;
    walk.fault = "the header " + lower + " twice";
    return MHD_NO;
  }
  (*walk.headers)[lower] = std::string(text);
  return MHD_YES;
}

}  // namespace

// The strings are static, so nobody frees them; a code not listed gives "Unknown".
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
    case 421:
      return "Misdirected Request";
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

// The state of one request between calls of Access. The first call makes it and stores it in the
// library's context pointer; CompletedFromLibrary deletes it.
struct WebServer::Request {
  HttpRequest request;
  std::string host;  // the name the request is for, as it came
  // Asked as HEAD. The handler sees GET, so this is the only trace of it, and Answer opens no
  // stream for it.
  bool head = false;
  // Set by Answer for a status of 400 or more; later calls of Access for this request then return
  // 0.
  bool refused = false;
  // Set once the body has ended, so that a request asked again after a resume keeps its first
  // receive time and deadline.
  bool complete = false;
  // Bytes of body seen so far; the bytes themselves are dropped.
  std::size_t body = 0;
  Clock::time_point deadline;  // for an answer told to come later
};

// One open event stream. Answer makes it and hands it to the library's response, and StreamGone
// deletes it when that response is freed. `peer` is kept so that the address's count can be given
// back then.
struct WebServer::Stream {
  WebServer* server;
  MHD_Connection* connection;
  std::string peer;
  std::string pending;  // the part being sent
  // How much of `pending` the library has taken; once it equals the size, a new part is due.
  std::size_t at = 0;
  // The number of the last part taken, which the handler's NextStreamPart updates.
  std::uint64_t seen = 0;
  Clock::time_point last_sent = Clock::now();
};

namespace {

// The unnamed argument is the library's offset in the body, not needed because Stream keeps its
// own place.
ssize_t ReadFromLibrary(void* stream, uint64_t, char* buffer, size_t max) {
  auto& s = *static_cast<WebServer::Stream*>(stream);
  return s.server->ReadStream(s, buffer, max);
}

void StreamGoneFromLibrary(void* stream) {
  auto* s = static_cast<WebServer::Stream*>(stream);
  s->server->StreamGone(*s);
}

// Runs when a request ends, answered or cut off. Deleting a null context does nothing, and
// clearing the pointer lets the next request on the connection start afresh.
void CompletedFromLibrary(void* server, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode) {
  delete static_cast<WebServer::Request*>(*context);
  *context = nullptr;
  static_cast<WebServer*>(server)->Waiting(connection, true);  // for the next one, if kept
}

// Any code other than STARTED is taken to mean that the connection has closed.
void ConnectionFromLibrary(void* server, MHD_Connection* connection, void**,
                           MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED)
    static_cast<WebServer*>(server)->Connected(connection);
  else
    static_cast<WebServer*>(server)->Gone(connection);
}

}  // namespace

// Each early return must undo what exists so far. Until the daemon runs, `fd` is closed by hand;
// afterwards the daemon owns it, and dropping `server` stops the daemon, which closes it.
std::unique_ptr<WebServer> WebServer::Start(const std::string& listen, HttpHandler& handler,
                                            std::string& error, std::vector<std::string> hosts) {
  sockaddr_storage address;
  bool v6 = false;
  if (!SplitListen(listen, address, v6)) {
    error = "not ADDRESS:PORT";
    return nullptr;
  }
  // HostAllowed and OriginAllowed compare names already in lower case against this list.
  for (std::string& host : hosts) host = Lower(host);
  std::unique_ptr<WebServer> server(new WebServer(handler, std::move(hosts)));
  // Bound here, so that a failure says its reason and the backlog is ours.
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  const int on = 1;
  // Lets a restarted station bind its port while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // getsockname writes the bound address back into `address`, so that a requested port 0 becomes
  // the port the kernel chose, which is read into port_ below.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, kBacklog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The text is taken before close, which may change errno.
    error = std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // This and reserve_ are set before the daemon starts, since its thread may call Shed, which uses
  // both, straight away.
  server->listen_fd_ = fd;
  server->reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  server->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // With no thread per connection, a single library thread serves all clients, so the handler is
  // not entered by two requests at once. MHD_ALLOW_SUSPEND_RESUME is needed for Suspend and
  // ResumeAll to work.
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG |
                         MHD_ALLOW_SUSPEND_RESUME | (v6 ? MHD_USE_IPv6 : 0);
  // The memory limit is 2 * 8192 = 16384 bytes per connection, so a head somewhat above kMaxHead
  // can still be read and get its 431 from the checks here.
  server->daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &AccessFromLibrary, server.get(), MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kMaxClients),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(kMaxClientsPerAddress),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleSeconds),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(2 * kMaxHead),
      MHD_OPTION_EXTERNAL_LOGGER, &LogFromLibrary, server.get(), MHD_OPTION_NOTIFY_COMPLETED,
      &CompletedFromLibrary, server.get(), MHD_OPTION_NOTIFY_CONNECTION, &ConnectionFromLibrary,
      server.get(), MHD_OPTION_END);
  if (!server->daemon_) {
    close(fd);
    const std::lock_guard lock(server->mutex_);
    // Log has kept the first line the library gave while starting, which tells more than the fixed
    // text.
    error = server->last_log_.empty() ? std::string("cannot serve") : server->last_log_;
    return nullptr;
  }
  {
    const std::lock_guard lock(server->mutex_);
    server->last_log_.clear();
    server->started_ = true;
  }
  try {
    server->ticker_ = std::thread(&WebServer::Tick, server.get());
  } catch (const std::system_error& e) {
    // Returning drops `server`, whose destructor stops the daemon; ticker_ holds no thread then
    // and is not joined.
    error = e.what();
    return nullptr;
  }
  return server;
}

WebServer::WebServer(HttpHandler& handler, std::vector<std::string> hosts)
    : handler_(handler), hosts_(std::move(hosts)) {}

// The order matters. stopping_ goes up first, so that nothing is suspended again; the ticker is
// joined before the daemon goes, as it works on the daemon's connections; and libmicrohttpd wants
// no connection left suspended when it is stopped.
WebServer::~WebServer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  tick_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  // Nothing is suspended after this: a resumed stream ends, a resumed request gets its 503.
  ResumeAll();
  if (daemon_) MHD_stop_daemon(daemon_);  // closes the listening socket too
  if (reserve_ >= 0) close(reserve_);
}

// Resumes everything, not just those with news: a stream or request that still has nothing
// suspends itself again.
void WebServer::Wake() {
  ResumeAll();
}

// Takes mutex_ itself, so the caller must not hold it. The list is emptied under the same lock, so
// a connection is resumed once for each time it was suspended.
void WebServer::ResumeAll() {
  const std::lock_guard lock(mutex_);
  for (MHD_Connection* connection : suspended_) MHD_resume_connection(connection);
  suspended_.clear();
}

// The caller must hold mutex_, so that ResumeAll cannot come between the listing and the
// suspending.
void WebServer::Suspend(MHD_Connection* connection) {
  suspended_.push_back(connection);
  MHD_suspend_connection(connection);
}

// Each round drops the connections whose request is late, then resumes all suspended ones. That
// resuming is what lets a quiet stream notice its keep-alive is due, and a waiting request its
// deadline, when nobody calls Wake. With a limit of 1500 ms and rounds of 250 ms, a slow client
// goes after about 1750 ms at most.
void WebServer::Tick() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // A spurious wake-up does no harm: the round just comes early.
    tick_.wait_for(lock, kTick);
    if (stopping_) break;
    // A request not whole in time: its connection goes (the library sees it closed, and closes
    // it; its descriptor stays ours until Gone, which waits for this lock).
    const auto late = Clock::now() - kRequestTime;
    for (auto& [connection, waiter] : connections_)
      if (waiter.since && *waiter.since < late) {
        shutdown(waiter.fd, SHUT_RDWR);
        // Cleared so that the next rounds do not shut the same descriptor down again.
        waiter.since.reset();
      }
    // ResumeAll locks mutex_, which is not recursive: calling it with the lock held would hang.
    lock.unlock();
    ResumeAll();
    lock.lock();
  }
}

// The clock starts with the connection itself, so a client that connects and sends nothing is
// dropped too.
void WebServer::Connected(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return;
  const std::lock_guard lock(mutex_);
  connections_[connection] = {info->connect_fd, Clock::now()};
}

// True starts the clock that Tick checks, false stops it once the request is whole or answered. A
// connection that Connected did not record is passed over.
void WebServer::Waiting(MHD_Connection* connection, bool for_request) {
  const std::lock_guard lock(mutex_);
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  if (for_request)
    it->second.since = Clock::now();
  else
    it->second.since.reset();
}

void WebServer::Gone(MHD_Connection* connection) {
  const std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

void WebServer::Shed() {
  // The descriptor kept for this takes the client waiting first in line, which is closed at once:
  // the listening socket is not ready again until another comes.
  if (reserve_ >= 0) close(reserve_);
  // The listening socket is non-blocking, so this returns at once even when no client is waiting
  // any more.
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) close(fd);
  // Taken again for the next time. If that fails it is -1, and the next call goes without one to
  // give up.
  reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // None free in the whole system either: wait a moment rather than ask again at once.
  if (fd < 0 || reserve_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void WebServer::Log(const char* text) {
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto now = Clock::now();
  int dropped = 0;
  {
    const std::lock_guard lock(mutex_);
    if (!started_) {  // still starting: the caller says it
      // Just the first line is kept, for Start to give as its reason.
      if (last_log_.empty()) last_log_ = line;
      return;
    }
    // logged_ lets the very first line through whatever last_log_at_ holds. With lines at 0, 10
    // and 70 seconds the first is written, the second counted, and the third written with the
    // count 1.
    if (logged_ && now - last_log_at_ < kLogEvery) {
      ++logs_dropped_;
      return;
    }
    logged_ = true;
    dropped = std::exchange(logs_dropped_, 0);
    last_log_at_ = now;
  }
  // Written after the lock is released, so that a slow log does not hold up the other threads.
  if (dropped)
    LogFormat(LogPriority::Warning, "%s: web server: %s (%d more lines in the minute before)",
              kProgramName, line.c_str(), dropped);
  else
    LogFormat(LogPriority::Warning, "%s: web server: %s", kProgramName, line.c_str());
}

// Checks the name a request was sent to, so that a web page whose own name is made to resolve to
// this machine is turned away: the browser still sends that page's name. The port is not compared.
// A configured name counts on whatever address the request came in.
bool WebServer::HostAllowed(MHD_Connection* connection, const std::string& host) const {
  const std::string name = HostName(Lower(host));
  if (std::find(hosts_.begin(), hosts_.end(), name) != hosts_.end()) return true;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  // The loopback names below count only if this connection's own local end is a loopback address.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (!info || getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return false;
  const auto* address = reinterpret_cast<const sockaddr*>(&local);
  if (IsLoopback(address) && (name == "localhost" || name == "127.0.0.1" || name == "[::1]"))
    return true;
  // The address the request came to: the one bound, or with a wildcard, the one that answered.
  return name == AddressText(address, true);
}

// The page's origin must be the request's own host, port included: for "localhost:8080" a page on
// port 9090 fails this first test. Names from hosts_ pass with any port, over http or https. An
// origin with another scheme, or "null", is refused.
bool WebServer::OriginAllowed(const std::string& origin, const std::string& host) const {
  const std::string lower = Lower(origin);
  if (lower == "http://" + Lower(host)) return true;
  // Behind a reverse proxy the page comes from a name the station was given.
  for (const char* scheme : {"http://", "https://"})
    if (lower.rfind(scheme, 0) == 0) {
      const std::string name = HostName(lower.substr(std::strlen(scheme)));
      return std::find(hosts_.begin(), hosts_.end(), name) != hosts_.end();
    }
  return false;
}

// Returns 1 to go on and 0 to have the library close the connection. The checks of the head run in
// order and the first that fails queues its answer, before any body is read.
int WebServer::Access(MHD_Connection* connection, const char* url, const char* method,
                      const char* version, const char* upload, std::size_t* upload_size,
                      void** context) {
  auto* request = static_cast<Request*>(*context);
  if (!request) {
    // Put into the context at once, so that CompletedFromLibrary frees it even when a check below
    // refuses the request.
    request = new Request;
    *context = request;
    HttpRequest& r = request->request;
    r.method = method;
    request->head = r.method == "HEAD";
    if (request->head) r.method = "GET";
    std::string target = url;
    if (StartsWithNoCase(target, "http://")) {  // absolute form: the name is in the target
      const auto slash = target.find('/', 7);
      // With "box:80/a" after the scheme the host is "box:80" and the target "/a"; without a slash
      // the rest is all host and the target becomes "/".
      request->host = target.substr(7, slash == std::string::npos ? slash : slash - 7);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    r.path = target.substr(0, target.find('?'));
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    r.peer = info ? AddressText(info->client_addr, false) : "?";
    // The count starts with the request line: GET and "/" give 1 + 3 + 11 = 15.
    HeaderWalk walk{&r.headers, std::strlen(url) + std::strlen(method) + 11};
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &TakeHeader, &walk);
    if (walk.status) return Answer(connection, *request, Plain(walk.status, walk.fault));
    // TakeHeader checks the size only when a header comes, so a request line too long by itself is
    // caught here.
    if (walk.size > kMaxHead)
      return Answer(connection, *request, Plain(431, "the request's head is too long"));
    if (!IsToken(r.method) || target.empty() || target.front() != '/')
      return Answer(connection, *request, Plain(400, "not an HTTP request target"));
    const auto host = r.headers.find("host");
    // A name in the target wins over the Host header.
    if (request->host.empty() && host != r.headers.end()) request->host = host->second;
    if (request->host.empty() && std::strcmp(version, MHD_HTTP_VERSION_1_0) != 0)
      return Answer(connection, *request, Plain(400, "HTTP/1.1 needs a Host header"));
    if (!request->host.empty() && !HostAllowed(connection, request->host))
      return Answer(connection, *request, Plain(421, "this is not the station asked for"));
    // Browsers name the page's origin on a POST; other programs often send none, and a POST
    // without one goes on to the token check in the handler.
    if (const auto origin = r.headers.find("origin"); r.method == "POST" &&
                                                      origin != r.headers.end() &&
                                                      !OriginAllowed(origin->second, request->host))
      return Answer(connection, *request, Plain(403, "a request from another site's page"));
    if (r.headers.count("transfer-encoding"))
      return Answer(connection, *request, Plain(501, "no transfer encodings; send Content-Length"));
    if (const auto length = r.headers.find("content-length"); length != r.headers.end()) {
      std::size_t size = 0;
      const std::string& text = length->second;
      // from_chars takes digits only, so "+5" and "5 " are refused, and a number too large for
      // size_t gives an error code and a 400 as well.
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        return Answer(connection, *request, Plain(400, "Content-Length is not a number"));
      if (size > kMaxBody) return Answer(connection, *request, Plain(413, "the body is too long"));
    }
    // With no answer queued the library reads on and calls again.
    return 1;
  }
  if (request->refused) return 0;
  if (*upload_size) {  // the body, which no route reads: counted only
    (void)upload;
    // The declared length is checked above, but the bytes that really come are counted as well.
    // Setting *upload_size to 0 tells the library they are used up.
    request->body += *upload_size;
    *upload_size = 0;
    if (request->body > kMaxBody)
      return Answer(connection, *request, Plain(413, "the body is too long"));
    return 1;
  }
  const auto now = Clock::now();
  // Done once, though a suspended request passes here again after each resume: `received` must
  // stay the time the request came in, since the handler compares a picture's time with it.
  if (!request->complete) {
    request->complete = true;
    request->request.received = now;
    request->deadline = now + std::chrono::seconds(kIdleSeconds);
    Waiting(connection, false);
  }
  // Asked afresh after each resume, so a handler that answers `later` must expect the same request
  // again.
  HttpResponse response = handler_.Respond(request->request);
  if (response.later) {
    const std::lock_guard lock(mutex_);
    // Tested and suspended under one lock: the destructor either finds this connection in the list
    // or has set stopping_ before this test.
    if (!stopping_ && now < request->deadline) {
      Suspend(connection);
      return 1;
    }
    response = Plain(503, "the station has nothing to show yet");
  }
  return Answer(connection, *request, response);
}

// Queues the answer and returns 1, or 0 when the library could not make or queue it.
int WebServer::Answer(MHD_Connection* connection, Request& request, const HttpResponse& response) {
  // A refusal may come before the request is whole, so the clock is stopped here too.
  Waiting(connection, false);
  request.refused = response.status >= 400;
  MHD_Response* answer = nullptr;
  int status = response.status;
  // A HEAD for a stream takes the other branch and uses up no stream place.
  if (response.stream && !request.head) {
    auto stream = std::make_unique<Stream>();
    stream->server = this;
    stream->connection = connection;
    stream->peer = request.request.peer;
    stream->pending = response.body;
    {
      const std::lock_guard lock(mutex_);
      // operator[] adds a zero for a new address; it is erased again on refusal, so the map holds
      // only addresses with open streams.
      int& mine = streams_by_peer_[stream->peer];
      // Tested and counted under one lock. With a limit of 4 per address, the fifth stream gets a
      // 503.
      if (stopping_ || streams_.load() >= kMaxStreams || mine >= kMaxStreamsPerAddress) {
        if (mine == 0) streams_by_peer_.erase(stream->peer);
        stream.reset();
      } else {
        ++mine;
        streams_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // Plain sets no stream, so this second call takes the other branch and goes no deeper.
    if (!stream) return Answer(connection, request, Plain(503, "too many event streams"));
    Stream* raw = stream.release();
    answer = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadFromLibrary, raw,
                                               &StreamGoneFromLibrary);
    if (!answer) {
      // No response exists to free the stream, so its place is given back and it is deleted here.
      StreamGone(*raw);
      return 0;
    }
    // No chunks and no keep-alive: the stream is the connection's last answer.
    MHD_set_response_options(answer, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
  } else {
    // Copied, because `response` is gone before the library has sent the body.
    answer = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!answer) return 0;
  }
  MHD_add_response_header(answer, "Content-Type", response.content_type.c_str());
  MHD_add_response_header(answer, "Cache-Control", "no-store");
  MHD_add_response_header(answer, "Content-Security-Policy",
                          "default-src 'self'; frame-ancestors 'none'");
  MHD_add_response_header(answer, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(answer, "X-Frame-Options", "DENY");
  for (const auto& [name, value] : response.headers)
    MHD_add_response_header(answer, name.c_str(), value.c_str());
  // A refused request may have left bytes the server did not read: nothing after it is trusted.
  if (request.refused) MHD_add_response_header(answer, "Connection", "close");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), answer);
  // Drops only this function's reference: a queued response lives until it is sent. If queueing
  // failed it is freed now, which for a stream runs StreamGone.
  MHD_destroy_response(answer);
  return queued == MHD_YES ? 1 : 0;
}

// Hands over the rest of the current part, and asks for a new one only when that is used up. The
// first part is the response's body. A 0 goes back only after suspending, or the library would ask
// again without pause.
long WebServer::ReadStream(Stream& stream, char* buffer, std::size_t max) {
  if (stream.at == stream.pending.size()) {
    // Held while the handler is asked, so NextStreamPart must not call Wake, which takes the same
    // lock.
    const std::lock_guard lock(mutex_);
    if (stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
    // The newest part, whatever came since the client took the last one.
    if (auto part = handler_.NextStreamPart(stream.seen))
      stream.pending = std::move(*part);
    else if (Clock::now() - stream.last_sent >= std::chrono::seconds(kKeepAliveSeconds))
      stream.pending = ": keep-alive\n\n";
    else {
      // The lock has been held since the handler was asked, so a Wake for something newer waits,
      // then finds this connection listed and resumes it.
      Suspend(stream.connection);
      return 0;
    }
    stream.at = 0;
  }
  // With 4096 bytes of room, a part of 5000 goes out as 4096 and then 904.
  const std::size_t n = std::min(max, stream.pending.size() - stream.at);
  std::memcpy(buffer, stream.pending.data() + stream.at, n);
  stream.at += n;
  stream.last_sent = Clock::now();
  return static_cast<long>(n);
}

// Gives back the places that Answer counted and frees the stream, which must not be used
// afterwards. Takes mutex_, so the caller must not hold it.
void WebServer::StreamGone(Stream& stream) {
  {
    const std::lock_guard lock(mutex_);
    if (--streams_by_peer_[stream.peer] <= 0) streams_by_peer_.erase(stream.peer);
    streams_.fetch_sub(1, std::memory_order_relaxed);
  }
  delete &stream;
}
