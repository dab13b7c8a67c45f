// The station's metrics as a site watches them: a real Prometheus server scrapes the station on
// the simulated loop and is asked through its query API; and the safe defaults (nothing listens
// unless asked, a bare port is loopback only, a taken port is a failed start).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "program_fixture.h"
#include "support/http_get.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;

// Ends the station when the test's part is over, however it is left.
class StopOnExit {
 public:
  explicit StopOnExit(pid_t pid) : pid_(pid) {}
  ~StopOnExit() { kill(pid_, SIGTERM); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  pid_t pid_;
};

// Serves the main thread of the test until `ready` holds; false when `guard` ran out first.
// The guard is a share of the test's time: the waits of one test together stay inside it.
bool PollUntil(const std::function<bool()>& ready, std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + test_deadline::Share(guard);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string FindPrometheus() {
  for (const char* path : {"/usr/bin/prometheus", "/usr/local/bin/prometheus"})
    if (access(path, X_OK) == 0) return path;
  return {};
}

// A Prometheus server of the test's own on 127.0.0.1, scraping one target every second, with
// its storage in a directory of its own. Stopped (and its directory removed) in every path out.
class PrometheusServer {
 public:
  PrometheusServer(const std::string& binary, int target_port)
      : dir_(Scratch("prometheus")), port_(http_test::FreeLoopbackPort()) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/data");
    std::ofstream(dir_ + "/prometheus.yml") << "global:\n"
                                               "  scrape_interval: 1s\n"
                                               "  scrape_timeout: 1s\n"
                                               "scrape_configs:\n"
                                               "  - job_name: autozoom\n"
                                               "    static_configs:\n"
                                               "      - targets: ['127.0.0.1:"
                                            << target_port << "']\n";
    pid_ = fork();
    if (pid_ == 0) {
      const std::string log = dir_ + "/log";
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      const std::string config = "--config.file=" + dir_ + "/prometheus.yml";
      const std::string storage = "--storage.tsdb.path=" + dir_ + "/data";
      const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
      execl(binary.c_str(), binary.c_str(), config.c_str(), storage.c_str(), listen.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PrometheusServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      bool ended = PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20s);
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // The value of an instant query with one result, or nothing (no answer yet, no sample yet).
  std::optional<double> Query(const std::string& expression) const {
    const http_test::Reply reply = http_test::Get(port_, "/api/v1/query?query=" + expression);
    // The one sample of the answer: "value":[TIME,"VALUE"].
    const auto sample = reply.body.find("\"value\":[");
    const auto open = reply.body.find(",\"", sample);
    const auto close = reply.body.find('"', open + 2);
    if (reply.status != 200 || sample == std::string::npos || open == std::string::npos ||
        close == std::string::npos)
      return std::nullopt;
    return std::stod(reply.body.substr(open + 2, close - open - 2));
  }
  // Waits for a query's value to satisfy `wanted`; the last value seen goes to `last`.
  bool WaitFor(const std::string& expression, const std::function<bool(double)>& wanted,
               std::string& last) const {
    // Prometheus starts, then scrapes every second; a sanitized station is slow to answer.
    return PollUntil(
        [&] {
          const auto value = Query(expression);
          last = value ? std::to_string(*value) : "no sample";
          return value && wanted(*value);
        },
        90s);
  }
  std::string Log() const {
    std::ifstream in(dir_ + "/log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST(ProgramMetrics, PrometheusScrapesFramesAndTheLensLine) {
  const std::string prometheus = FindPrometheus();
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (scripts/bootstrap)";
  auto line = std::make_unique<LensLine>();
  line->ReleaseSlave();  // taking the line away must read as a hang-up at the station's end
  const int port = http_test::FreeLoopbackPort();
  std::string frames_before, frames_after, connected, disconnected, log;
  const ProgramRun run = RunProgram(
      kProgram,
      {"--source", "sim", "--serial", line->Path(), "--auto", "--metrics", std::to_string(port)},
      240, [&](pid_t pid) {
        const StopOnExit stop(pid);
        ASSERT_TRUE(WaitUntilOpened(*line)) << "the station did not open its lens line";
        const PrometheusServer server(prometheus, port);
        double first = 0;
        ASSERT_TRUE(server.WaitFor(
            "autozoom_frames_handled_total", [&](double v) { return (first = v) > 0; },
            frames_before))
            << "frames never showed: " << frames_before << "\n"
            << server.Log();
        EXPECT_TRUE(server.WaitFor(
            "autozoom_frames_handled_total", [&](double v) { return v > first; }, frames_after))
            << "frames did not increase from " << first << ": " << frames_after;
        ASSERT_TRUE(server.WaitFor(
            "autozoom_lens_line_connected", [](double v) { return v == 1; }, connected))
            << "lens line not shown connected: " << connected;
        line.reset();  // the far end goes away
        EXPECT_TRUE(server.WaitFor(
            "autozoom_lens_line_connected", [](double v) { return v == 0; }, disconnected))
            << "lens line still shown connected: " << disconnected;
        log = server.Log();
      });
  EXPECT_EQ(run.exit_code, 0) << run.err << "\nprometheus:\n" << log;
}

// The lens line pulled out and plugged in again behind the same name: the station's count of
// reconnects reaches the scrape.
TEST(ProgramMetrics, ALensLineReconnectIsCounted) {
  const std::string device = Scratch("metrics_tty");
  unlink(device.c_str());
  auto first = std::make_unique<LensLine>();
  first->ReleaseSlave();
  ASSERT_EQ(symlink(first->Path().c_str(), device.c_str()), 0);
  const int port = http_test::FreeLoopbackPort();
  std::string last;
  const ProgramRun run = RunProgram(
      kProgram, {"--source", "sim", "--serial", device, "--metrics", std::to_string(port)}, 90,
      [&](pid_t pid) {
        const StopOnExit stop(pid);
        ASSERT_TRUE(WaitUntilOpened(*first)) << "the station did not open its lens line";
        unlink(device.c_str());
        first.reset();
        LensLine second;
        second.ReleaseSlave();
        ASSERT_EQ(symlink(second.Path().c_str(), device.c_str()), 0);
        ASSERT_TRUE(WaitUntilOpened(second)) << "the station did not take the line back";
        EXPECT_TRUE(PollUntil(
            [&] {
              last = http_test::Get(port, "/metrics").body;
              return last.find("\nautozoom_lens_line_reconnects_total 1\n") != std::string::npos &&
                     last.find("\nautozoom_lens_line_connected 1\n") != std::string::npos;
            },
            30s))
            << last;
      });
  unlink(device.c_str());
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

// A disk that fills mid-run and is then given space again: a small file system of the station's
// own (a tmpfs in a mount namespace of its own, which needs root). The failure is told and
// counted while the lens loop goes on; the record resumes by itself after a row marking the gap.
TEST(ProgramMetrics, AFullDiskMidRunIsToldCountedAndTheRecordResumes) {
  if (geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root (unshare -m)";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare (util-linux)";
  const std::string dir = Scratch("small_disk");
  std::filesystem::create_directories(dir);
  const std::string record = dir + "/lens1.csv";
  const int port = http_test::FreeLoopbackPort();
  std::string last, seen;
  // 64 kB with 56 kB taken: the record fills the rest within seconds of the simulated loop.
  const ProgramRun run = RunProgram(
      "/usr/bin/unshare",
      {"-m", "/bin/bash", "-c",
       R"(mount -t tmpfs -o size=64k tmpfs "$0" && head -c 56k /dev/zero >"$0/filler" && exec "$@")",
       dir, kProgram, "--source", "sim", "--auto", "--metrics", std::to_string(port), "--record",
       record},
      120, [&](pid_t pid) {
        const StopOnExit stop(pid);
        auto scraped = [&](const std::string& sample) {
          last = http_test::Get(port, "/metrics").body;
          return last.find("\n" + sample + "\n") != std::string::npos;
        };
        ASSERT_TRUE(PollUntil([&] { return scraped("autozoom_record_writing 0"); }, 90s)) << last;
        EXPECT_EQ(last.find("\nautozoom_record_write_errors_total 0\n"), std::string::npos) << last;
        const long long frames_then = SummaryFigure(last, "\nautozoom_frames_handled_total");
        // The station's own view of its file system.
        const std::string inside = "/proc/" + std::to_string(pid) + "/root" + dir;
        ASSERT_EQ(unlink((inside + "/filler").c_str()), 0) << strerror(errno);
        ASSERT_TRUE(PollUntil([&] { return scraped("autozoom_record_writing 1"); }, 30s)) << last;
        EXPECT_GT(SummaryFigure(last, "\nautozoom_frames_handled_total"), frames_then)
            << "the lens loop stopped";
        ASSERT_TRUE(PollUntil(
            [&] {
              std::ifstream in(inside + "/lens1.csv");
              seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
              // The row that marks the gap, and a whole row after it.
              const auto gap = seen.find(",gap,");
              const auto gap_end = seen.find('\n', gap);
              return gap != std::string::npos && gap_end != std::string::npos &&
                     seen.find('\n', gap_end + 1) != std::string::npos;
            },
            30s))
            << seen.substr(seen.size() > 300 ? seen.size() - 300 : 0);
      });
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run.exit_code, 1) << "the record is incomplete: " << run.err;
  EXPECT_EQ(
      Occurrences(run.err, "autozoom: writing " + record + " failed: No space left on device\n"), 1)
      << run.err;
  EXPECT_EQ(Occurrences(run.err, "autozoom: writing " + record + " again; "), 1) << run.err;
  EXPECT_EQ(Occurrences(seen, "frame,seconds,"), 1) << "one header";
  EXPECT_TRUE(seen.ends_with("\n")) << "a row cut short";
}

TEST(ProgramMetrics, NothingListensUnlessAskedAndABarePortIsLoopbackOnly) {
  const int port = http_test::FreeLoopbackPort();
  const struct {
    std::vector<std::string> metrics;
    std::set<std::string> listening;
  } cases[] = {
      {{}, {}},
      {{"--metrics", std::to_string(port)}, {"127.0.0.1:" + std::to_string(port)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metrics.empty() ? "no --metrics" : "--metrics " + c.metrics[1]);
    LensLine line;
    std::vector<std::string> args = {"--source", "sim",        "--serial",    line.Path(),
                                     "--band",   "9000:15000", "--threshold", "80"};
    args.insert(args.end(), c.metrics.begin(), c.metrics.end());
    std::set<std::string> listening;
    http_test::Reply reply;
    const ProgramRun run = RunProgram(kProgram, args, 120, [&](pid_t pid) {
      const StopOnExit stop(pid);
      // The station has opened its line: the server, when asked for, was started before it.
      ASSERT_TRUE(WaitUntilOpened(line));
      listening = http_test::ListeningSockets(pid);
      // The operator's band and threshold as the station holds them, once it has looked.
      if (!c.metrics.empty())
        PollUntil(
            [&] {
              reply = http_test::Get(port, "/metrics");
              return reply.body.find("autozoom_band_lower_dark_pixels 9000\n") != std::string::npos;
            },
            30s);
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(listening, c.listening);
    if (!c.metrics.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.error;
      for (const char* sample :
           {"autozoom_build_info{version=\"", "autozoom_band_lower_dark_pixels 9000\n",
            "autozoom_band_upper_dark_pixels 15000\n", "autozoom_threshold_red 80\n"})
        EXPECT_NE(reply.body.find(sample), std::string::npos) << sample << "\n" << reply.body;
    }
  }
}

// --metrics and --web on one address: one server answers both, to requests that name the station
// only, and the run ends by returning from main with its threads joined (the sanitizers look then).
TEST(ProgramMetrics, OneAddressForMetricsAndWebIsOneServer) {
  const int port = http_test::FreeLoopbackPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::set<std::string> listening;
  http_test::Reply metrics, status, page, elsewhere;
  const ProgramRun run = RunProgram(
      kProgram, {"--source", "sim", "--metrics", listen, "--web", listen}, 120, [&](pid_t pid) {
        const StopOnExit stop(pid);
        ASSERT_TRUE(PollUntil([&] { return http_test::Get(port, "/metrics").status == 200; }, 60s))
            << "the metrics never answered";
        listening = http_test::ListeningSockets(pid);
        metrics = http_test::Get(port, "/metrics");
        PollUntil(
            [&] {
              status = http_test::Get(port, "/status.json");
              return status.body.find("\"frames_handled\":") != std::string::npos;
            },
            30s);
        page = http_test::Request(port, "GET", "/", 10s, "localhost:" + std::to_string(port));
        elsewhere = http_test::Request(port, "GET", "/metrics", 10s, "evil.example");
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("frames handled "), std::string::npos) << "no summary: " << run.out;
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(listening, std::set<std::string>{listen});
  EXPECT_EQ(metrics.status, 200) << metrics.error;
  EXPECT_NE(metrics.body.find("autozoom_frames_handled_total"), std::string::npos);
  EXPECT_EQ(status.status, 200) << status.error;
  EXPECT_NE(status.body.find("\"frames_handled\":"), std::string::npos);
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(elsewhere.status, 421) << elsewhere.error;
  EXPECT_EQ(elsewhere.body.find("autozoom_"), std::string::npos) << elsewhere.body;
}

// A scraper that connected and has not asked yet (or keeps its connection for the next scrape)
// must not hold the end: the server lets go of every client at once and its threads are joined.
// Timed from the summary, the last thing before the server's stop, to the program's end, so that
// a slow start or a slow signal under the sanitizers does not count; a server waiting on its
// clients would take its connection timeout.
TEST(ProgramMetrics, AnIdleScraperConnectionDoesNotHoldTheEnd) {
  const int port = http_test::FreeLoopbackPort();
  const std::string stamps = Scratch("end_stamps");
  std::remove(stamps.c_str());
  // The station keeps the shell's process (exec); its standard output goes through a reader that
  // notes when the summary came and when the output closed, at the end of the process.
  const std::string start = R"(exec "$0" "$@" > >({ IFS= read -r summary; date +%s.%N > ")" +
                            stamps + R"("; printf '%s\n' "$summary"; cat; date +%s.%N >> ")" +
                            stamps + R"("; }))";
  // ThreadSanitizer sleeps a second at exit while other threads live, to catch races there;
  // that second is its own, not the station's.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string saved_tsan = tsan ? tsan : "";
  setenv("TSAN_OPTIONS",
         (saved_tsan + (saved_tsan.empty() ? "" : ":") + "atexit_sleep_ms=0").c_str(), 1);
  int idle = -1;
  const ProgramRun run = RunProgram(
      "/bin/bash",
      {"-c", start, kProgram, "--source", "sim", "--metrics", "127.0.0.1:" + std::to_string(port)},
      90, [&](pid_t pid) {
        const StopOnExit stop(pid);
        // Started, and serving: a sanitized station is slow to start.
        ASSERT_TRUE(PollUntil([&] { return http_test::Get(port, "/metrics").status == 200; }, 60s))
            << "the metrics never answered";
        idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::this_thread::sleep_for(100ms);  // taken by a server thread, which waits for a request
      });
  if (tsan)
    setenv("TSAN_OPTIONS", saved_tsan.c_str(), 1);
  else
    unsetenv("TSAN_OPTIONS");
  if (idle >= 0) close(idle);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("frames handled "), std::string::npos) << "no summary: " << run.out;
  std::ifstream times(stamps);
  double summary_at = 0, end_at = 0;
  ASSERT_TRUE(times >> summary_at >> end_at) << "no times noted in " << stamps;
  // Room for a slow, sanitized end, well short of a client's time to send its request.
  EXPECT_LT(end_at - summary_at, 1.5)
      << "the end waited " << end_at - summary_at << " s after the summary";
  std::remove(stamps.c_str());
}

// The end with scrapes in flight: they come one after another, and one more has sent only half of
// its request, as the station is told to stop. The server's threads are stopped and joined before
// main returns: none runs beside the static destructors (the sanitizers would say so, LeakSanitizer
// among them) and the run ends well.
TEST(ProgramMetrics, TheEndWithAScrapeInFlightIsClean) {
  const int port = http_test::FreeLoopbackPort();
  int half_asked = -1;
  std::atomic<int> answered{0};
  const ProgramRun run = RunProgram(
      kProgram, {"--source", "sim", "--metrics", "127.0.0.1:" + std::to_string(port)}, 90,
      [&](pid_t pid) {
        const StopOnExit stop(pid);
        ASSERT_TRUE(PollUntil([&] { return http_test::Get(port, "/metrics").status == 200; }, 60s))
            << "the metrics never answered";
        half_asked = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(connect(half_asked, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string half = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        ASSERT_EQ(send(half_asked, half.data(), half.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(half.size()));
        std::atomic<bool> gone{false};
        std::thread scraper([&] {
          while (!gone) {
            const http_test::Reply reply = http_test::Get(port, "/metrics", 5s);
            if (reply.status == 200) ++answered;
            // Refused: nothing listens on the port any more.
            if (reply.error == "connect refused" || reply.error == "cannot connect") gone = true;
          }
        });
        const bool scraped = PollUntil([&] { return answered >= 3; }, 30s);
        kill(pid, SIGTERM);
        // Scraping on until the server no longer takes connections.
        const bool refused = PollUntil([&] { return gone.load(); }, 60s);
        gone = true;
        scraper.join();
        EXPECT_TRUE(scraped) << "the scrapes were not answered";
        EXPECT_TRUE(refused) << "the server still took connections a minute after the end";
      });
  if (half_asked >= 0) close(half_asked);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("frames handled "), std::string::npos) << "no summary: " << run.out;
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
}

TEST(ProgramMetrics, TakenPortIsAFailedStartWithOneLine) {
  // A first station holds the port; a second one asked for it does not start.
  const int port = http_test::FreeLoopbackPort();
  LensLine line;
  ProgramRun second;
  const ProgramRun first = RunProgram(
      kProgram, {"--source", "sim", "--serial", line.Path(), "--metrics", std::to_string(port)},
      120, [&](pid_t pid) {
        const StopOnExit stop(pid);
        ASSERT_TRUE(WaitUntilOpened(line));
        second = RunProgram(kProgram,
                            {"--source", WriteImage("bright.png", 0), "--serial", "/dev/ttyNOPE9",
                             "--metrics", std::to_string(port), "--frames", "1"});
      });
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(second.exit_code, 1) << second.err;
  const std::string expected =
      "autozoom: cannot serve metrics on 127.0.0.1:" + std::to_string(port) +
      ": Address already in use\n";
  EXPECT_EQ(Occurrences(second.err, "autozoom: "), 1) << second.err;
  EXPECT_NE(second.err.find(expected), std::string::npos) << second.err;

  const ProgramRun wrong = RunProgram(kProgram, {"--metrics", "localhost:9100"});
  EXPECT_EQ(wrong.exit_code, 2) << wrong.err;
  EXPECT_NE(wrong.err.find("--metrics needs [ADDRESS:]PORT"), std::string::npos) << wrong.err;
}

}  // namespace
