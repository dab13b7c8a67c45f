// The web view in a real browser: headless Chromium driven through chromedriver watches a
// station whose lens line is a pseudo-terminal of the test's own, sees its pictures and counts
// move, drives the lens with the token (and not without it), and keeps working while the lens
// line is pulled out and plugged in again.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "program_fixture.h"
#include "support/http_get.h"
#include "support/webdriver.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;

constexpr auto kGuard = 60s;  // the browser and a sanitized station start slowly
const std::string kToken = "web-browser-test-token-0123456789";

// Asks `probe` until `done` holds for its answer; the last answer, and whether `done` held.
struct Waited {
  bool done = false;
  std::string last;
};
Waited WaitFor(const std::function<std::string()>& probe,
               const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds guard = kGuard) {
  Waited waited;
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    waited.last = probe();
    if ((waited.done = done(waited.last))) return waited;
    if (std::chrono::steady_clock::now() >= deadline) return waited;
    std::this_thread::sleep_for(100ms);
  }
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

// A fingerprint of what the colour picture shows now, as the page has it.
const std::string kPictureFingerprint = R"(
  const img = document.getElementById('colour');
  if (!img.complete || !img.naturalWidth) return '';
  const c = document.createElement('canvas');
  c.width = img.naturalWidth; c.height = img.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let h = 0;
  for (let i = 0; i < d.length; i += 7) h = (h * 31 + d[i]) >>> 0;
  return String(h);
)";

// The record's counts by frame number.
std::map<long long, long long> CountsByFrame(const std::string& record) {
  std::map<long long, long long> counts;
  for (const RecordedRow& row : RecordedRows(record)) counts[row.frame] = row.dark_pixels;
  return counts;
}

class WebBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!webdriver::Browser::Available())
      GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/bootstrap "
                      "installs them): the browser test did not run";
    dir_ = Scratch("web_browser");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(WebBrowserTest, WatchAndDriveTheStationFromAPage) {
  const std::string token_file = dir_ + "/token";
  std::ofstream(token_file) << kToken << "\n";
  ASSERT_EQ(chmod(token_file.c_str(), 0600), 0);
  const std::string record = dir_ + "/record.csv";
  const std::string device = dir_ + "/ttyUSB0";
  auto line = std::make_unique<PtyFarEnd>();
  line->ReleaseSlave();  // the station's end closing reads as a hang-up
  ASSERT_EQ(symlink(line->Path().c_str(), device.c_str()), 0);
  const int web_port = http_test::FreeLoopbackPort();
  const std::string page = "http://127.0.0.1:" + std::to_string(web_port) + "/";

  long long seen_frame = -1, seen_count = -1;
  // A band no count reaches: the station counts every frame and sends no pulse of its own, so
  // everything on the lens line comes from the page.
  const ProgramRun run = RunProgram(
      kProgram,
      {"--source", "test:ball", "--auto", "--band", "0:1000000", "--serial", device, "--record",
       record, "--web", std::to_string(web_port), "--web-control", token_file},
      240, [&](pid_t pid) {
        struct Stop {
          pid_t pid;
          ~Stop() { kill(pid, SIGTERM); }
        } stop{pid};
        ASSERT_TRUE(WaitUntilOpened(*line)) << "the station did not open its lens line";
        std::string error;
        webdriver::Browser browser(http_test::FreeLoopbackPort(), dir_ + "/profile", error);
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_TRUE(browser.Open(page));

        // The page goes live and shows a count.
        Waited live = WaitFor([&] { return browser.Text("#live"); },
                              [](const std::string& t) { return t == "live"; });
        ASSERT_TRUE(live.done) << "the page never went live: " << live.last;
        Waited count = WaitFor([&] { return browser.Text("#count-frame"); },
                               [](const std::string& t) { return StartsWith(t, "frame "); });
        ASSERT_TRUE(count.done) << count.last;

        // The picture follows the scene: the ball moves.
        const Waited first = WaitFor([&] { return browser.Script(kPictureFingerprint); },
                                     [](const std::string& t) { return !t.empty(); });
        ASSERT_TRUE(first.done) << "no picture shown";
        const Waited moved = WaitFor([&] { return browser.Script(kPictureFingerprint); },
                                     [&](const std::string& t) { return t != first.last; });
        EXPECT_TRUE(moved.done) << "the picture did not change";

        // A count as the page shows it, with its frame, to hold against the record later.
        const std::string shown = browser.Script(
            "return document.getElementById('count-frame').textContent + '|' + "
            "document.getElementById('count').textContent;");
        seen_frame = std::atoll(shown.c_str() + 6);
        seen_count = std::atoll(shown.substr(shown.find('|') + 1).c_str());

        // Without the token nothing moves, and the page says why.
        ASSERT_TRUE(browser.Click("#tele"));
        const Waited refused =
            WaitFor([&] { return browser.Text("#said"); },
                    [](const std::string& t) { return StartsWith(t, "refused"); });
        EXPECT_NE(refused.last.find("token"), std::string::npos) << refused.last;

        // With it, TELE and ZOOM STOP are the window's buttons: their commands on the line, and
        // nothing before them.
        ASSERT_TRUE(browser.Type("#token", kToken));
        ASSERT_TRUE(browser.Click("#use-token"));
        EXPECT_EQ(browser.Script("return document.getElementById('token').value;"), "")
            << "the token stays in the field";
        ASSERT_TRUE(browser.Click("#tele"));
        EXPECT_EQ(line->ReadCount(kTele.size(), kGuard).bytes, kTele);
        ASSERT_TRUE(browser.Click("#zoomstop"));
        EXPECT_EQ(line->ReadCount(kStop.size(), kGuard).bytes, kStop);
        EXPECT_TRUE(WaitFor([&] { return browser.Text("#said"); },
                            [](const std::string& t) { return t == "ZOOM STOP: sent"; })
                        .done);

        // The lens line pulled out: the page says so and goes on showing frames.
        unlink(device.c_str());
        line.reset();
        const Waited lost = WaitFor([&] { return browser.Text("#lens"); },
                                    [](const std::string& t) { return StartsWith(t, "lost: "); });
        EXPECT_TRUE(lost.done) << lost.last;
        const std::string before = browser.Script(kPictureFingerprint);
        EXPECT_TRUE(WaitFor([&] { return browser.Script(kPictureFingerprint); },
                            [&](const std::string& t) { return !t.empty() && t != before; })
                        .done)
            << "the picture stopped while the line was out";

        // Plugged in again: the page says so, and the buttons drive the new line.
        line = std::make_unique<PtyFarEnd>();
        line->ReleaseSlave();
        ASSERT_EQ(symlink(line->Path().c_str(), device.c_str()), 0);
        ASSERT_TRUE(WaitUntilOpened(*line));
        const Waited back = WaitFor([&] { return browser.Text("#lens"); },
                                    [](const std::string& t) { return t == "up"; });
        EXPECT_TRUE(back.done) << back.last;
        ASSERT_TRUE(browser.Click("#tele"));
        EXPECT_EQ(line->ReadCount(kTele.size(), kGuard).bytes, kTele);
        ASSERT_TRUE(browser.Click("#zoomstop"));
        EXPECT_EQ(line->ReadCount(kStop.size(), kGuard).bytes, kStop);

        if (const char* shot = std::getenv("AUTOZOOM_WEB_SCREENSHOT")) {
          browser.Script("document.getElementById('said').textContent = ''; return '';");
          const std::string png = browser.ScreenshotBase64();
          std::ofstream(std::string(shot) + ".base64") << png;
        }
      });
  unlink(device.c_str());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "TELE from 127.0.0.1"), 2) << run.err;
  EXPECT_EQ(Occurrences(run.err, "ZOOM STOP from 127.0.0.1"), 2) << run.err;
  const std::map<long long, long long> counts = CountsByFrame(record);
  ASSERT_TRUE(counts.count(seen_frame)) << "frame " << seen_frame << " is not in the record";
  EXPECT_EQ(counts.at(seen_frame), seen_count) << "the page showed another count than the record";
}

// Twenty clients that ask for everything as fast as they can, streams they never read among
// them (more than one address may hold): the station goes on handling its frames to the end and
// stops when it is told.
TEST(WebGreedyClients, DoNotHoldTheStation) {
  const int port = http_test::FreeLoopbackPort();
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, refused{0};
  const ProgramRun run = RunProgram(
      kProgram,
      {"--source", "test:ball", "--auto", "--frames", "300", "--web", std::to_string(port)}, 240,
      [&](pid_t pid) {
        std::vector<std::thread> clients;
        for (int i = 0; i < 20; ++i)
          clients.emplace_back([&, i] {
            while (!done.load()) {
              if (i % 4 == 0) {
                // A stream opened and never read.
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<uint16_t>(port));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                  // Its status line only: a stream over the address's share is refused.
                  pollfd in{fd, POLLIN, 0};
                  char status[12] = {};
                  if (poll(&in, 1, 2000) == 1 && recv(fd, status, sizeof status, 0) == 12 &&
                      std::string(status + 9, 3) == "503")
                    ++refused;
                  for (int wait = 0; wait < 20 && !done.load(); ++wait)
                    std::this_thread::sleep_for(100ms);
                }
                close(fd);
                continue;
              }
              const http_test::Reply reply =
                  http_test::Get(port, i % 2 ? "/snapshot.jpg" : "/status.json", 5s);
              if (reply.status == 200) ++answered;
              if (reply.status == 503) ++refused;
              if (reply.status == 0) std::this_thread::sleep_for(20ms);  // not listening yet
            }
          });
        // Until the station has listened and stopped listening (it ended by itself), or the guard.
        const auto listening = [&] { return !http_test::ListeningSockets(pid).empty(); };
        const auto deadline = std::chrono::steady_clock::now() + 200s;
        while (!listening() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(50ms);
        while (listening() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(200ms);
        done = true;
        for (auto& client : clients) client.join();
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(SummaryFigure(run.out, "frames handled"), 300) << run.out;
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(refused.load(), 0) << "more streams than one address's share were held at once";
}

TEST(WebControlStart, ATokenFileOthersMayReadIsRefused) {
  const std::string token = Scratch("open_token");
  std::ofstream(token) << kToken << "\n";
  ASSERT_EQ(chmod(token.c_str(), 0644), 0);
  const ProgramRun run =
      RunProgram(kProgram,
                 {"--source", "test:ball", "--web", std::to_string(http_test::FreeLoopbackPort()),
                  "--web-control", token},
                 60);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find("chmod 600"), std::string::npos) << run.err;
  const ProgramRun alone =
      RunProgram(kProgram, {"--source", "test:ball", "--web-control", token}, 60);
  EXPECT_EQ(alone.exit_code, 2) << alone.err;
  EXPECT_NE(alone.err.find("--web-control needs --web"), std::string::npos) << alone.err;
  unlink(token.c_str());
}

}  // namespace
