// autozoom-chaos: the real program left alone in a hostile field, and judged by figures.
//
// The lens line is a pseudo-terminal behind a symlink that is pulled and made again for a new one
// (every other pull the moment a zoom command arrives); the source is a tcp:// MJPEG sender
// (gst-launch-1.0) that is killed and started again; noise bytes arrive on the line; busy loops
// keep the processors occupied; SIGTERM comes at the end, the moment a zoom command arrives.
// Passes when every command on the line is followed by its stop (on its line, or first thing on
// the next when the line was pulled in between) and none is left in force; every re-plug and
// every source return was taken back; descriptors, memory and threads are flat (the last third of
// the run against the first); the summary counts what the far end saw; the exit status is 0.
//
//   autozoom-chaos --program PATH [--minutes M] [--busy THREADS] [--out DIR] [--late-ms MS]
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lens/lens_commands.h"
#include "support/http_get.h"
#include "support/pty_far_end.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Settings {
  std::string program;
  double minutes = 2;
  int busy = 2;
  std::string out = "out";
  int pulse_ms = 10;
  int late_ms = 50;  // the most a stop may come later than the pulse's length, for 99 in 100
};

bool ReadSettings(int argc, char** argv, Settings* s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--program")
      s->program = value;
    else if (arg == "--minutes")
      s->minutes = std::atof(value.c_str());
    else if (arg == "--busy")
      s->busy = std::atoi(value.c_str());
    else if (arg == "--out")
      s->out = value;
    else if (arg == "--late-ms")
      s->late_ms = std::atoi(value.c_str());
    else
      return false;
  }
  return argc % 2 == 1 && !s->program.empty() && s->minutes > 0 && s->busy >= 0;
}

// Test frames as multipart JPEG on 127.0.0.1: snow, whose dark count wanders across a narrow band
// so that both tele and wide pulses come.
class Sender {
 public:
  explicit Sender(int port) {
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      const std::string sink = "port=" + std::to_string(port);
      execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "videotestsrc", "is-live=true",
             "pattern=snow", "!", "video/x-raw,width=320,height=240,framerate=30/1", "!", "jpegenc",
             "!", "multipartmux", "!", "tcpserversink", "host=127.0.0.1", sink.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Sender() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

bool Listening(int port) {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return ok;
}

// One command as the far end saw it.
struct Seen {
  char kind;  // 't'ele, 'w'ide, 's'top, '?' anything else
  Clock::time_point at;
};

// One plugged-in line: what arrived on it, whole commands in order.
struct LineLog {
  std::vector<Seen> seen;
  std::string pending;  // bytes of a command not yet whole
  std::size_t stray = 0;
  bool opened = false;
};

char Kind(const std::string& command) {
  if (command == lens::kZoomTele) return 't';
  if (command == lens::kZoomWide) return 'w';
  if (command == lens::kZoomStop) return 's';
  return '?';
}

void Take(LineLog& log, const std::string& bytes, Clock::time_point at) {
  log.pending += bytes;
  for (;;) {
    // A command starts with ':'; anything before one is a stray byte.
    const auto start = log.pending.find(':');
    log.stray += start == std::string::npos ? log.pending.size() : start;
    log.pending.erase(0, start == std::string::npos ? log.pending.size() : start);
    if (log.pending.size() < lens::kCommandSize) break;
    log.seen.push_back({Kind(log.pending.substr(0, lens::kCommandSize)), at});
    log.pending.erase(0, lens::kCommandSize);
  }
}

struct Sample {
  double seconds;
  long long fds, rss_kb, threads;
};

Sample SampleOf(pid_t pid, double seconds) {
  Sample sample{seconds, 0, 0, 0};
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) sample.rss_kb = std::atoll(line.c_str() + 6);
    if (line.starts_with("Threads:")) sample.threads = std::atoll(line.c_str() + 8);
  }
  if (DIR* fds = opendir((proc + "/fd").c_str())) {
    while (const dirent* entry = readdir(fds))
      if (entry->d_name[0] != '.') ++sample.fds;
    closedir(fds);
  }
  return sample;
}

// The busy machine: spinning threads, each bounded by the run's own end.
void Spin(const std::atomic<bool>& stop) {
  volatile unsigned long long sink = 0;
  while (!stop.load(std::memory_order_relaxed))
    for (int i = 0; i < 200000; ++i) sink = sink + static_cast<unsigned long long>(i);
}

long long SummaryFigure(const std::string& summary, const std::string& name) {
  const auto at = summary.find(name + " ");
  return at == std::string::npos ? -1 : std::atoll(summary.c_str() + at + name.size() + 1);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The mean of a figure over a stretch of samples.
double Mean(const std::vector<Sample>& samples, std::size_t from, std::size_t to,
            long long Sample::*figure) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i].*figure);
  return to > from ? sum / static_cast<double>(to - from) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ReadSettings(argc, argv, &settings)) {
    std::fprintf(stderr,
                 "usage: autozoom-chaos --program PATH [--minutes M] [--busy THREADS] [--out DIR] "
                 "[--late-ms MS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const auto run_time = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(settings.minutes * 60));
  // The field's rhythm: as in the field trial for an hour-long run, faster for a short one, so
  // that even two minutes see several of each.
  const bool short_run = settings.minutes < 10;
  const auto pull_every = short_run ? 12s : 30s;
  const auto source_every = short_run ? 30s : 75s;
  std::mt19937 random(static_cast<unsigned>(getpid()));

  const std::string device = settings.out + "/chaos-ttyUSB0";
  const std::string out_path = settings.out + "/chaos-summary.txt";
  const std::string err_path = settings.out + "/chaos-errors.txt";
  unlink(device.c_str());
  const int port = http_test::FreeLoopbackPort();
  auto sender = std::make_unique<Sender>(port);
  for (auto until = Clock::now() + 30s; !Listening(port);) {
    if (Clock::now() > until) {
      std::fprintf(stderr, "chaos: the sender never listened\n");
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::vector<LineLog> lines(1);
  auto line = std::make_unique<PtyFarEnd>();
  line->ReleaseSlave();
  symlink(line->Path().c_str(), device.c_str());

  const std::string source = "tcp://127.0.0.1:" + std::to_string(port);
  const Clock::time_point start = Clock::now();
  const pid_t station = fork();
  if (station == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string pulse = std::to_string(settings.pulse_ms);
    execl(settings.program.c_str(), settings.program.c_str(), "--source", source.c_str(),
          "--serial", device.c_str(), "--auto", "--band", "15850:16000", "--pulse-ms",
          pulse.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  std::atomic<bool> stop_busy{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < settings.busy; ++i) busy.emplace_back(Spin, std::cref(stop_busy));
  // The far end reads at real-time priority where granted, so that its own lateness stays out
  // of the stop times as far as it can (the pseudo-terminal's delivery stays in); what it starts
  // (the sender) and the busy loops made before run at ordinary priority.
  sched_param param{};
  param.sched_priority = 20;
  const bool far_end_real_time =
      sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;

  const Clock::time_point end = start + run_time;
  Clock::time_point next_pull = start + pull_every, plug_at{}, next_kill = start + source_every;
  Clock::time_point restart_at{}, next_sample = start + 5s, next_noise = start;
  bool pull_on_command = false;  // every other pull waits for a command
  bool waiting_for_command = false;
  Clock::time_point command_wait_until{};
  int pulls = 0, plugs = 0, kills = 0, restarts = 0;
  long long noise_bytes = 0;
  std::vector<Sample> samples;
  bool ended = false, signalled = false;
  int status = 0;
  Clock::time_point signal_deadline{};

  std::ofstream events(settings.out + "/chaos-events.txt");
  auto note = [&](const std::string& what) {
    events << std::chrono::duration<double>(Clock::now() - start).count() << " " << what
           << std::endl;
  };
  auto pull = [&] {
    note("pull " + std::to_string(lines.size() - 1) + (lines.back().opened ? " (opened)" : ""));
    unlink(device.c_str());
    // What arrived before the pull is the far end's; the rest is lost with the line.
    Take(lines.back(), line->Drain(1ms, 20ms), Clock::now());
    line.reset();
    ++pulls;
    plug_at = Clock::now() + std::chrono::milliseconds(2000 + random() % 1000);
  };

  while (!ended) {
    const Clock::time_point now = Clock::now();
    if (line) {
      const std::size_t before = lines.back().seen.size();
      bool hung_up = false;
      Take(lines.back(), line->Read(5ms, &hung_up, 1ms), Clock::now());
      if (!lines.back().opened) {
        const termios settings_now = line->SlaveTermios();
        lines.back().opened = cfgetospeed(&settings_now) == B4800;
        if (lines.back().opened) note("opened " + std::to_string(lines.size() - 1));
      }
      bool command_arrived = false;
      for (std::size_t i = before; i < lines.back().seen.size(); ++i)
        command_arrived |= lines.back().seen[i].kind == 't' || lines.back().seen[i].kind == 'w';
      if (waiting_for_command && (command_arrived || now > command_wait_until)) {
        waiting_for_command = false;
        if (signalled || now >= end) {
          kill(station, SIGTERM);
          signalled = true;
          signal_deadline = Clock::now() + 30s;
        } else {
          pull();
        }
      }
      if (line && lines.back().opened && now >= next_noise) {
        // About 36 bytes a second, flow-control characters and zeros among them.
        static const char kSpecial[] = {'\x11', '\x13', '\x00', '\xff'};
        std::string noise(1 + random() % 8, '\0');
        for (char& c : noise)
          c = random() % 3 == 0 ? kSpecial[random() % 4] : static_cast<char>(random() % 256);
        if (line->Offer(noise, 0ms)) noise_bytes += static_cast<long long>(noise.size());
        next_noise = now + std::chrono::milliseconds(random() % 250);
      }
    } else {
      std::this_thread::sleep_for(5ms);
    }
    if (!signalled && now >= end && line && !waiting_for_command) {
      // The end comes the moment a zoom command arrives.
      waiting_for_command = true;
      command_wait_until = now + 20s;
    }
    if (!signalled && now < end && line && !waiting_for_command && now >= next_pull) {
      next_pull = now + pull_every;
      if (pull_on_command) {
        waiting_for_command = true;
        command_wait_until = now + 10s;
      } else {
        pull();
      }
      pull_on_command = !pull_on_command;
    }
    if (!line && plug_at != Clock::time_point{} && now >= plug_at) {
      plug_at = {};
      line = std::make_unique<PtyFarEnd>();
      line->ReleaseSlave();
      lines.emplace_back();
      symlink(line->Path().c_str(), device.c_str());
      ++plugs;
      note("plug " + std::to_string(lines.size() - 1) + " " + line->Path());
    }
    if (!signalled && now < end && sender && now >= next_kill) {
      sender.reset();
      ++kills;
      note("source killed");
      restart_at = now + std::chrono::milliseconds(3000 + random() % 2000);
    }
    if (!sender && restart_at != Clock::time_point{} && now >= restart_at) {
      restart_at = {};
      sender = std::make_unique<Sender>(port);
      ++restarts;
      note("source restarted");
      next_kill = now + source_every;
    }
    if (now >= next_sample && !signalled) {
      samples.push_back(SampleOf(station, std::chrono::duration<double>(now - start).count()));
      next_sample = now + 5s;
    }
    const pid_t done = waitpid(station, &status, WNOHANG);
    if (done == station) {
      ended = true;
    } else if (signalled && Clock::now() > signal_deadline) {
      kill(station, SIGKILL);
      waitpid(station, &status, 0);
      std::fprintf(stderr, "chaos: the station did not end within 30 s of SIGTERM\n");
      ended = true;
      status = -1;
    } else if (!signalled && Clock::now() > end + 60s) {
      std::fprintf(stderr, "chaos: no zoom command came at the end for a minute\n");
      kill(station, SIGTERM);
      signalled = true;
      signal_deadline = Clock::now() + 30s;
    }
  }
  if (line) Take(lines.back(), line->Drain(100ms, 2s), Clock::now());
  stop_busy = true;
  for (auto& thread : busy) thread.join();
  sender.reset();
  unlink(device.c_str());

  // ---- Judging.
  std::vector<std::string> faults;
  long long tele = 0, wide = 0, cut = 0, partial = 0, unknown = 0, stray = 0;
  std::vector<double> lengths;
  int opened = 0;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const LineLog& log = lines[l];
    opened += log.opened;
    stray += static_cast<long long>(log.stray);
    if (!log.pending.empty()) ++partial;
    for (std::size_t i = 0; i < log.seen.size(); ++i) {
      const Seen& seen = log.seen[i];
      if (seen.kind == '?') ++unknown;
      if (seen.kind != 't' && seen.kind != 'w') continue;
      if (i + 1 < log.seen.size()) {
        if (log.seen[i + 1].kind != 's') {
          faults.push_back("line " + std::to_string(l) + ": a command followed by a command");
          continue;
        }
        (seen.kind == 't' ? tele : wide) += 1;
        lengths.push_back(
            std::chrono::duration<double, std::milli>(log.seen[i + 1].at - seen.at).count());
        continue;
      }
      // Cut by a pull: the stop must be the first thing on the next line.
      ++cut;
      if (l + 1 >= lines.size())
        faults.push_back("the last command on the last line has no stop");
      else if (lines[l + 1].seen.empty() || lines[l + 1].seen.front().kind != 's')
        faults.push_back("line " + std::to_string(l) + ": a cut command was not stopped on return");
    }
  }
  if (unknown > 0 || stray > 0)
    faults.push_back(std::to_string(unknown) + " unknown commands and " + std::to_string(stray) +
                     " stray bytes on the line");
  const std::string summary = ReadAll(out_path);
  const std::string errors = ReadAll(err_path);
  const int reconnects = Count(errors, "reconnected.");
  const int source_returns = Count(errors, "frames are arriving again from");
  const int source_losses = Count(errors, "no frames are arriving from");
  const int exit_code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (exit_code != 0) faults.push_back("exit status " + std::to_string(exit_code));
  if (reconnects != plugs || opened != plugs + 1)
    faults.push_back("re-plugs " + std::to_string(plugs) + ", opened " +
                     std::to_string(opened - 1) + ", said reconnected " +
                     std::to_string(reconnects));
  // Every kill is a loss said once and a return said once; a busy machine may add a stall of its
  // own (no frame for a second), which must be taken back the same way.
  if (source_losses < kills || source_returns < restarts || source_returns != source_losses)
    faults.push_back("source killed " + std::to_string(kills) + " and restarted " +
                     std::to_string(restarts) + " times, said lost " +
                     std::to_string(source_losses) + " and back " + std::to_string(source_returns));
  const long long said_tele = SummaryFigure(summary, "tele pulses");
  const long long said_wide = SummaryFigure(summary, "wide pulses");
  if (said_tele != tele || said_wide != wide)
    faults.push_back("summary tele " + std::to_string(said_tele) + ", wide " +
                     std::to_string(said_wide) + "; far end " + std::to_string(tele) + ", " +
                     std::to_string(wide));
  const std::size_t third = samples.size() / 3;
  double fds_first = 0, fds_last = 0, rss_first = 0, rss_last = 0, thr_first = 0, thr_last = 0;
  if (third >= 1) {
    fds_first = Mean(samples, 0, third, &Sample::fds);
    fds_last = Mean(samples, samples.size() - third, samples.size(), &Sample::fds);
    rss_first = Mean(samples, 0, third, &Sample::rss_kb);
    rss_last = Mean(samples, samples.size() - third, samples.size(), &Sample::rss_kb);
    thr_first = Mean(samples, 0, third, &Sample::threads);
    thr_last = Mean(samples, samples.size() - third, samples.size(), &Sample::threads);
    // Flat: a descriptor or thread kept per outage would add several; memory within 5%.
    if (fds_last > fds_first + 2) faults.push_back("descriptors grew");
    if (thr_last > thr_first + 2) faults.push_back("threads grew");
    if (rss_last > rss_first * 1.05 + 2048) faults.push_back("resident memory grew");
  } else {
    faults.push_back("too few samples");
  }
  if (Percentile(lengths, 0.99) > settings.pulse_ms + settings.late_ms)
    faults.push_back("stops late: p99 more than " + std::to_string(settings.late_ms) +
                     " ms after the pulse's length");

  std::printf(
      "chaos: %.1f minutes, %d busy threads; %d pulls (%d re-plugs, said reconnected %d), "
      "%d source kills (said lost %d, back %d), %lld noise bytes\n",
      settings.minutes, settings.busy, pulls, plugs, reconnects, kills, source_losses,
      source_returns, noise_bytes);
  std::printf(
      "chaos: far end: tele %lld, wide %lld whole; %lld cut by a pull (%lld mid-command), "
      "each stopped on return; summary: %s",
      tele, wide, cut, partial, summary.c_str());
  std::printf(
      "chaos: command to stop at the far end (ms, %d ms pulses, far end %s): p50 %.2f, "
      "p99 %.2f, p99.9 %.2f, max %.2f\n",
      settings.pulse_ms, far_end_real_time ? "real-time" : "ordinary priority",
      Percentile(lengths, 0.5), Percentile(lengths, 0.99), Percentile(lengths, 0.999),
      lengths.empty() ? 0.0 : Percentile(lengths, 1.0));
  std::printf(
      "chaos: first third / last third: descriptors %.1f / %.1f, RSS %.0f / %.0f kB, "
      "threads %.1f / %.1f (%zu samples); exit %d\n",
      fds_first, fds_last, rss_first, rss_last, thr_first, thr_last, samples.size(), exit_code);
  for (const std::string& fault : faults) std::printf("chaos: FAULT: %s\n", fault.c_str());
  std::printf("chaos: %s\n", faults.empty() ? "passed" : "FAILED");
  return faults.empty() ? 0 : 1;
}
