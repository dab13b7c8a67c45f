// The program under systemd's protocols, with the real sockets and streams: a notification socket
// of the test's own hears READY, STATUS, WATCHDOG and STOPPING; a main loop held up stops the
// watchdog's pings, and the SIGABRT that the watchdog then sends stops the lens; the settings file
// at start; messages with the journal's priority prefixes when their stream is the journal's.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "program_fixture.h"
#include "stream_sender.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The socket systemd gives a service in NOTIFY_SOCKET: one datagram a notification, each holding
// one or more `NAME=value` lines. A file in the test's folder, or a name in the abstract
// namespace, which NOTIFY_SOCKET writes with a leading '@'.
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract = false)
      : path_(abstract ? "@autozoom-test-" + std::to_string(getpid()) + "-" +
                             std::to_string(++sockets_made_)
                       : test_folder::FreshName("notify.sock")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) {
      ADD_FAILURE() << "socket path too long: " << path_;
      return;
    }
    path_.copy(address.sun_path, path_.size());
    if (abstract) address.sun_path[0] = '\0';
    const auto size = static_cast<socklen_t>(
        abstract ? offsetof(sockaddr_un, sun_path) + path_.size() : sizeof address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0)
      ADD_FAILURE() << "cannot bind " << path_;
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The environment systemd sets for a Type=notify service, with WatchdogSec= `period` when a
  // watchdog is asked for.
  std::vector<std::string> Environment(bool watchdog, std::chrono::milliseconds period = 1s) const {
    std::vector<std::string> env = {"NOTIFY_SOCKET=" + path_};
    if (watchdog)
      env.push_back("WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(period).count()));
    return env;
  }

  // Receives until `done` holds for a line just received or `guard` (a share of the test's time)
  // runs out; every line is kept.
  bool ReceiveUntil(const std::function<bool(const std::string& line)>& done,
                    std::chrono::milliseconds guard) {
    const auto deadline = Clock::now() + test_deadline::Share(guard);
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      pollfd pfd{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) != 1) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      const std::string datagram(buffer, static_cast<std::size_t>(n));
      bool hit = false;
      for (std::size_t at = 0; at < datagram.size();) {
        const std::size_t end = std::min(datagram.find('\n', at), datagram.size());
        lines_.push_back(datagram.substr(at, end - at));
        hit = hit || done(lines_.back());
        at = end + 1;
      }
      if (hit) return true;
    }
    return false;
  }
  // What arrives within `within`.
  std::vector<std::string> ReceiveFor(std::chrono::milliseconds within) {
    const std::size_t from = lines_.size();
    ReceiveUntil([](const std::string&) { return false; }, within);
    return {lines_.begin() + static_cast<long>(from), lines_.end()};
  }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  static inline int sockets_made_ = 0;
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> lines_;
};

std::vector<std::string> WithEnvironment(const std::vector<std::string>& env,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> all = env;
  all.push_back(kProgram);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// Under systemd the station says READY once frames come, its summary as STATUS, WATCHDOG while it
// handles them when a watchdog is set (still three periods on), and STOPPING on the way out, on a
// socket that is a file or an abstract name; with no NOTIFY_SOCKET it says nothing in a whole run.
TEST(Service, NotificationsOnTheRealSocket) {
  // A status after the third ping is waited for: its period is not what is tested here.
  TestTimes times("status=500ms");
  constexpr auto kWatchdog = 300ms;
  const struct {
    const char* name;
    bool notify;
    bool watchdog;
    bool abstract;
  } cases[] = {
      {"systemd with a watchdog", true, true, false},
      {"systemd without a watchdog", true, false, false},
      {"systemd with an abstract socket name", true, true, true},
      {"started by hand", false, false, false},
  };
  const std::string image = WriteImage("in_band.png", 12000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket notify(c.abstract);
    bool pinged_later = false;
    LensLine line;
    const std::vector<std::string> env =
        c.notify ? notify.Environment(c.watchdog, kWatchdog) : std::vector<std::string>{};
    std::vector<std::string> args = {"--source", image, "--serial", line.Path(), "--auto"};
    // Started by hand, it runs its frames to the end by itself: nothing said from start to end.
    if (!c.notify) args.insert(args.end(), {"--frames", "30"});
    const ProgramRun run =
        RunProgram("/usr/bin/env", WithEnvironment(env, args), 90, [&](pid_t pid) {
          if (!c.notify) return;
          // The station runs (its frames are counted) before it is asked to stop.
          const bool settled = notify.ReceiveUntil(
              [&, watchdogs = 0](const std::string& got) mutable {
                watchdogs += got == "WATCHDOG=1";
                return got.starts_with("STATUS=") && (!c.watchdog || watchdogs >= 3);
              },
              60s);
          EXPECT_TRUE(settled);
          // The pings go on while frames come: one still arrives three watchdog periods on.
          if (settled && c.watchdog) {
            const auto later = Clock::now() + 3 * kWatchdog;
            pinged_later = notify.ReceiveUntil(
                [&](const std::string& got) {
                  return got == "WATCHDOG=1" && Clock::now() >= later;
                },
                60s);
          }
          kill(pid, SIGTERM);
          notify.ReceiveUntil([](const std::string& l) { return l == "STOPPING=1"; }, 30s);
        });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    notify.ReceiveFor(100ms);  // whatever the ended process sent is still queued
    const std::vector<std::string>& got = notify.Lines();
    if (!c.notify) {
      EXPECT_TRUE(got.empty()) << got.front();
      continue;
    }
    ASSERT_EQ(Count(got, "READY=1"), 1) << ::testing::PrintToString(got);
    ASSERT_EQ(Count(got, "STOPPING=1"), 1) << ::testing::PrintToString(got);
    EXPECT_EQ(got.back(), "STOPPING=1") << "said after STOPPING";
    const std::size_t ready = IndexOf(got, "READY=1");
    const std::size_t status = static_cast<std::size_t>(
        std::find_if(got.begin(), got.end(),
                     [](const std::string& l) { return l.starts_with("STATUS="); }) -
        got.begin());
    ASSERT_LT(status, got.size());
    // The status is the summary as it stands, from the first frame on.
    EXPECT_GT(SummaryFigure(got[status], "frames handled"), 0) << got[status];
    EXPECT_GE(SummaryFigure(got[status], "analysed"), 0) << got[status];
    EXPECT_GT(status, ready) << "a status before READY";
    if (c.watchdog) {
      EXPECT_GE(Count(got, "WATCHDOG=1"), 3) << ::testing::PrintToString(got);
      EXPECT_TRUE(pinged_later) << "the pings stopped while frames came";
    } else {
      EXPECT_EQ(Count(got, "WATCHDOG=1"), 0) << ::testing::PrintToString(got);
    }
  }
}

// systemd reads its socket when it gets round to it; the datagrams queue up meanwhile, and only a
// few fit (net.unix.max_dgram_qlen). A full queue must not hold up the frames.
TEST(Service, AManagerThatDoesNotReadHoldsNothingUp) {
  const std::string image = WriteImage("unread.png", 12000);
  NotifySocket notify;  // never read
  const ProgramRun run = RunProgram(
      "/usr/bin/env",
      WithEnvironment(notify.Environment(true), {"--source", image, "--serial", Scratch("no_port"),
                                                 "--auto", "--frames", "150"}),
      60);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(SummaryFigure(run.out, "frames handled"), 150) << run.out;
}

// A main loop held up (here by a zoom pulse ten times longer than the watchdog's period, with
// its command in force) sends no WATCHDOG; the SIGABRT with which systemd's watchdog then ends it
// puts zoom stop on the line before the process dies of it.
TEST(Service, HeldUpMainLoopStopsTheWatchdogAndItsAbortStopsTheLens) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // Pictures in the band while the station gets going, then one that calls for tele.
  constexpr int kInBand = 150;
  for (int i = 0; i < kInBand; ++i) WriteImage("hold_" + std::to_string(i) + ".png", 12000);
  for (int i = kInBand; i < kInBand + 5; ++i) WriteImage("hold_" + std::to_string(i) + ".png", 0);
  NotifySocket notify;
  LensLine line;
  std::string before_signal, after_signal;
  std::vector<std::string> while_held;
  bool watchdog_before_pulse = false;
  const ProgramRun run = RunProgram(
      "/usr/bin/env",
      WithEnvironment(notify.Environment(true), {"--source", Scratch("hold_%d.png"), "--serial",
                                                 line.Path(), "--auto", "--pulse-ms", "10000"}),
      90, [&](pid_t pid) {
        ASSERT_TRUE(WaitUntilOpened(line));
        line.ReleaseSlave();  // the station's end closing then reads as a hang-up
        watchdog_before_pulse =
            notify.ReceiveUntil([](const std::string& l) { return l == "READY=1"; }, 60s) &&
            notify.ReceiveUntil([](const std::string& l) { return l == "WATCHDOG=1"; }, 30s);
        const PtyFarEnd::Received command =
            line.ReadUntil([](const std::string& got) { return got.ends_with(kTele); }, 60s);
        before_signal = command.bytes;
        if (!command.done) {
          kill(pid, SIGKILL);
          return;
        }
        // What was sent before the hold may still be on its way; then two watchdog periods.
        notify.ReceiveFor(1s);
        while_held = notify.ReceiveFor(2s);
        before_signal += line.Read(0ms);
        kill(pid, SIGABRT);
        bool hung_up = false;
        after_signal = line.Read(30s, &hung_up, 30s);
        EXPECT_TRUE(hung_up);
      });
  ASSERT_TRUE(watchdog_before_pulse) << ::testing::PrintToString(notify.Lines()) << run.err;
  ASSERT_TRUE(before_signal.ends_with(kTele))
      << "the zoom command in force was stopped before the signal: " << before_signal << "\n"
      << run.err;
  EXPECT_EQ(Count(while_held, "WATCHDOG=1"), 0) << ::testing::PrintToString(while_held);
  EXPECT_EQ(run.signal, SIGABRT) << "exit " << run.exit_code << "\n" << run.err;
  EXPECT_EQ(after_signal, kStop) << "the zoom command in force was not stopped";
}

// The settings file as the program reads it at start: the command line wins over it, and a wrong
// line or a file that cannot be read ends the start naming it (exit 2, no usage text).
TEST(Service, SettingsFileAtStart) {
  const std::string image = WriteImage("settings.png", 12000);
  const std::string file = Scratch("station.conf");
  const struct {
    const char* name;
    std::string text;  // empty: no file
    std::vector<std::string> args;
    int exit_code;
    std::string says;  // on standard error (exit 2) or in the summary (exit 0)
  } cases[] = {
      {"the file's settings",
       "frames = 4\nunpaced = yes\nsource = " + image,
       {},
       0,
       "frames handled 4,"},
      {"the command line wins",
       "frames = 4\nunpaced = yes\nsource = " + image,
       {"--frames", "6"},
       0,
       "frames handled 6,"},
      {"a wrong line",
       "unpaced = yes\npulse-ms = lots\n",
       {},
       2,
       "autozoom: " + file + ":2: pulse-ms needs a whole number from 0 to 10000, not 'lots'\n"},
      {"no file", "", {}, 2, "autozoom: cannot read " + file + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(file.c_str());
    if (!c.text.empty()) std::ofstream(file) << c.text;
    std::vector<std::string> args = {"--config", file, "--serial", Scratch("no_port")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = RunProgram(kProgram, args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 2) {
      EXPECT_TRUE(run.err.ends_with(c.says)) << run.err;
      EXPECT_EQ(run.err.find("usage:"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    }
  }
}

// systemd hands a service its journal stream and says which it is in JOURNAL_STREAM (device and
// inode); a shell sets it up here the same way.
TEST(Service, JournalLinesCarryTheirPriority) {
  for (int i = 0; i < 3; ++i) WriteImage("journal_" + std::to_string(i) + ".png", 12000);
  const struct {
    const char* name;
    const char* setup;  // shell commands before the program starts
    bool errors_prefixed;
    bool summary_prefixed;
  } cases[] = {
      {"standard error is the journal",
       "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); export JOURNAL_STREAM", true, false},
      {"both go to the journal",
       "exec 2>&1; JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); export JOURNAL_STREAM", true,
       true},
      // Inherited from a service by a station whose output goes elsewhere: plain lines.
      {"another stream is the journal",
       "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/null); export JOURNAL_STREAM", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunProgram(
        "/bin/sh",
        {"-c", std::string(c.setup) + "; unset XDG_RUNTIME_DIR; exec \"$0\" \"$@\"", kProgram,
         "--source", Scratch("journal_%d.png"), "--serial", Scratch("no_port"), "--frames", "10"});
    EXPECT_EQ(run.exit_code, 3) << run.err;
    const std::string all = "\n" + run.out + run.err;
    // A line starting with `text`, after the prefix when there is one.
    auto has_line = [&](bool prefixed, const std::string& prefix, const std::string& text) {
      return all.find("\n" + (prefixed ? prefix : std::string()) + text) != std::string::npos;
    };
    EXPECT_TRUE(
        has_line(c.errors_prefixed, "<3>", "autozoom: the source ended after 3 of 10 frames"))
        << all;
    EXPECT_TRUE(has_line(c.errors_prefixed, "<4>", "serial port " + Scratch("no_port") + ": "))
        << all;
    EXPECT_TRUE(has_line(c.summary_prefixed, "<6>", "frames handled 3,")) << all;
    // Qt's own warning (it wants a runtime directory) like the station's.
    EXPECT_TRUE(has_line(c.errors_prefixed, "<4>", "QStandardPaths: ")) << all;
    if (!c.errors_prefixed) {
      EXPECT_EQ(all.find("<3>"), std::string::npos) << all;
    }
  }
}

// docs/OPERATING.md's message table, as the journal is meant to get it: each row's messages
// (the texts in backticks of its first cell, their upper-case names standing for anything) and
// the priorities its second cell gives.
struct MessageText {
  // The literal pieces between the placeholders: a line matches when it starts with the first and
  // holds the others in order (anything may stand between them and after the last).
  std::vector<std::string> pieces;
  std::size_t literal = 0;  // its literal characters: the most specific text that matches wins
};

bool WordCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The length of the placeholder at `at` in a table text (an upper-case name standing for
// anything, a bracketed part, or "..."), or 0. Plain string work, not std::regex: GCC 12 warns
// inside <regex> under the sanitizers.
std::size_t PlaceholderAt(const std::string& text, std::size_t at) {
  if (text[at] == '[') {
    const std::size_t end = text.find(']', at + 1);
    return end == std::string::npos ? 0 : end - at + 1;
  }
  if (text.compare(at, 3, "...") == 0) return 3;
  if (at > 0 && WordCharacter(text[at - 1])) return 0;
  static const char* const kNames[] = {"N",      "M",    "FILE",    "SOURCE", "REASON",
                                       "DEVICE", "PEER", "ADDRESS", "NAME",   "WHY",
                                       "URI",    "TYPE", "DIR"};
  for (const char* name : kNames) {
    const std::size_t length = std::strlen(name);
    if (text.compare(at, length, name) == 0 &&
        (at + length == text.size() || !WordCharacter(text[at + length])))
      return length;
  }
  return 0;
}

MessageText MessageOf(const std::string& text) {
  MessageText message;
  std::string piece;
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t length = PlaceholderAt(text, at); length > 0) {
      message.literal += piece.size();
      message.pieces.push_back(std::move(piece));
      piece.clear();
      at += length;
    } else {
      piece += text[at++];
    }
  }
  message.literal += piece.size();
  message.pieces.push_back(std::move(piece));
  return message;
}

bool Matches(const MessageText& message, const std::string& line) {
  if (!line.starts_with(message.pieces.front())) return false;
  std::size_t from = message.pieces.front().size();
  for (std::size_t i = 1; i < message.pieces.size(); ++i) {
    const std::size_t found = line.find(message.pieces[i], from);
    if (found == std::string::npos) return false;
    from = found + message.pieces[i].size();
  }
  return true;
}
struct MessageRow {
  std::vector<MessageText> texts;
  std::set<int> priorities;
  std::string cell;
};

std::vector<MessageRow> MessageTable() {
  const std::filesystem::path file =
      std::filesystem::path(AUTOZOOM_TEST_DATA) / ".." / ".." / "docs" / "OPERATING.md";
  std::vector<MessageRow> rows;
  bool in_table = false;
  for (const std::string& line : Lines(file.string())) {
    if (line.starts_with("## ")) in_table = line == "## Messages and what to do";
    if (!in_table || !line.starts_with("| ") || line.starts_with("| message") ||
        line.starts_with("|---"))
      continue;
    const std::size_t first_end = line.find(" | ");
    const std::size_t second_end = line.find(" | ", first_end + 3);
    MessageRow row;
    row.cell = line.substr(2, first_end - 2);
    const std::string priority = line.substr(first_end + 3, second_end - first_end - 3);
    if (priority.find("error") != std::string::npos) row.priorities.insert(3);
    if (priority.find("warning") != std::string::npos) row.priorities.insert(4);
    if (priority.find("info") != std::string::npos) row.priorities.insert(6);
    if (row.priorities.empty()) continue;  // a reason: it has the priority of its line
    for (std::size_t at = row.cell.find('`'); at != std::string::npos;) {
      const std::size_t end = row.cell.find('`', at + 1);
      if (end == std::string::npos) break;
      row.texts.push_back(MessageOf(row.cell.substr(at + 1, end - at - 1)));
      at = row.cell.find('`', end + 1);
    }
    if (!row.texts.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

// Each prefixed line of `journal` has the priority the table gives its message; every line of
// the station's own ("autozoom: ...") is in the table. Returns the priorities seen.
std::set<int> CheckAgainstTable(const std::vector<MessageRow>& table, const std::string& journal) {
  std::set<int> seen;
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 3 || line[0] != '<' || line[2] != '>') continue;
    const int priority = line[1] - '0';
    const std::string text = line.substr(3);
    seen.insert(priority);
    const MessageRow* best = nullptr;
    std::size_t best_literal = 0;
    for (const MessageRow& row : table)
      for (const MessageText& message : row.texts)
        if (message.literal > best_literal && Matches(message, text)) {
          best = &row;
          best_literal = message.literal;
        }
    if (!best) {
      EXPECT_FALSE(text.starts_with("autozoom: ")) << "not in the table: " << text;
      continue;
    }
    EXPECT_TRUE(best->priorities.contains(priority))
        << "<" << priority << "> " << text << "\n  the table's row: " << best->cell;
  }
  return seen;
}

// The program with standard error as the journal's stream, as systemd sets it up.
ProgramRun RunUnderJournal(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c",
                                  "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); export "
                                  "JOURNAL_STREAM; exec \"$0\" \"$@\"",
                                  kProgram};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/bin/sh", all);
}

// The table of messages in docs/OPERATING.md gives each message the priority the journal gets,
// and a start that works (a network stream, the lens line there) writes no error.
TEST(Service, TheMessageTableGivesEachMessageItsJournalPriority) {
  const std::vector<MessageRow> table = MessageTable();
  ASSERT_GE(table.size(), 20u) << "the table was not found";
  for (int i = 0; i < 3; ++i) WriteImage("table_" + std::to_string(i) + ".png", 12000);
  const std::string sequence = Scratch("table_%d.png");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::set<int> priorities;  // at least these
  } cases[] = {
      {"a source that ends before --frames, no lens line",
       {"--source", sequence, "--serial", Scratch("no_port"), "--frames", "10"},
       {3, 4}},
      {"a source that ends a run with no window",
       {"--source", sequence, "--serial", Scratch("no_port")},
       {3}},
      {"a capture device that is not there", {"--source", "/dev/video97", "--frames", "3"}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunUnderJournal(c.args);
    const std::set<int> seen = CheckAgainstTable(table, run.err);
    for (const int priority : c.priorities)
      EXPECT_TRUE(seen.contains(priority)) << "no <" << priority << "> line:\n" << run.err;
  }

  const int port = http_test::FreeLoopbackPort();
  StreamSender sender(port);
  ASSERT_TRUE(WaitUntilListening(port)) << "the sender never listened on " << port;
  LensLine line;
  const ProgramRun run =
      RunUnderJournal({"--source", "tcp://127.0.0.1:" + std::to_string(port), "--serial",
                       line.Path(), "--auto", "--frames", "10", "--pulse-ms", "1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(CheckAgainstTable(table, run.err).contains(3)) << "an error at a start that works:\n"
                                                              << run.err;
}

}  // namespace
