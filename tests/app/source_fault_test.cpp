// The program on sources that misbehave: one that never delivers, a paced sequence whose every
// picture counts, a sequence with a gap, a picture cut short, a network stream whose sender stops
// and comes back, and a FIFO whose live writer pauses.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "program_fixture.h"
#include "stream_sender.h"
#include "support/busy_threads.h"
#include "support/http_get.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP server on 127.0.0.1 that accepts every connection and never sends a byte.
class SilentServer {
 public:
  SilentServer() {
    fd_ = http_test::ListenOnLoopback(&port_);
    if (fd_ < 0) ADD_FAILURE() << "cannot listen on 127.0.0.1";
    thread_ = std::thread([this] {
      while (true) {
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;  // shut down
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
        accepted_.fetch_add(1);
      }
    });
  }
  ~SilentServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int client : clients_) close(client);
  }
  int Port() const { return port_; }
  // Waits until a connection came; false after the guard.
  bool WaitForClient(std::chrono::seconds guard = 30s) const {
    const auto deadline = Clock::now() + guard;
    while (accepted_.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return accepted_.load() > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::thread thread_;
};

TEST(SourceFaults, SourceThatNeverDeliversFailsTheStart) {
  TestTimes times("start=1s");  // that it ends, not when
  SilentServer server;
  const std::string fifo = Scratch("no_writer.fifo");
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string port = std::to_string(server.Port());
  for (const std::string& source :
       {fifo, "tcp://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/video",
        "rtsp://127.0.0.1:" + port + "/stream"}) {
    SCOPED_TRACE(source);
    const ProgramRun run = RunProgram(kProgram, {"--source", source, "--frames", "5"}, 60);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("Fail to initialize Kavex."), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("autozoom: " + source + ": "), std::string::npos) << run.err;
  }
  unlink(fifo.c_str());
}

TEST(SourceFaults, SignalsEndAStartThatWaitsForItsFirstFrame) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    SilentServer server;
    Clock::time_point sent{};
    const ProgramRun run =
        RunProgram(kProgram, {"--source", "tcp://127.0.0.1:" + std::to_string(server.Port())}, 60,
                   [&](pid_t pid) {
                     ASSERT_TRUE(server.WaitForClient()) << "the station never connected";
                     std::this_thread::sleep_for(200ms);  // into the wait for the first frame
                     sent = Clock::now();
                     kill(pid, signal);
                   });
    const auto ended_after = Clock::now() - sent;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find("Fail to initialize Kavex."), std::string::npos) << run.err;
    // The start limit is 5 s: a start that was not given up would end after it.
    EXPECT_LT(ended_after, 4s) << "the start ran to its limit instead of ending on the signal";
  }
}

TEST(SourceFaults, PacedSequenceDeliversEveryPictureInOrder) {
  constexpr int kPictures = 40;
  std::vector<long long> counts;
  for (int i = 0; i < kPictures; ++i) {
    const int dark = 1000 + 500 * i;
    counts.push_back(dark);
    WriteImage("paced_" + std::to_string(i) + ".png", dark);
  }
  LensLine line;
  const std::string record = Scratch("paced.csv");
  const ProgramRun run = RunProgram(
      kProgram, {"--source", Scratch("paced_%d.png"), "--serial", line.Path(), "--auto", "--frames",
                 std::to_string(kPictures), "--record", record, "--pulse-ms", "1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(RecordedCounts(record), counts);
}

TEST(SourceFaults, GapInASequenceEndsItNamingTheMissingPicture) {
  for (int i : {0, 1, 2, 4, 5}) WriteImage("gap_" + std::to_string(i) + ".png", 1000 * (i + 1));
  const std::string record = Scratch("gap.csv");
  const ProgramRun run =
      RunProgram(kProgram, {"--source", Scratch("gap_%d.png"), "--auto", "--record", record});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_NE(run.err.find(Scratch("gap_3.png")), std::string::npos) << run.err;
  EXPECT_EQ(RecordedCounts(record), (std::vector<long long>{1000, 2000, 3000}));
}

TEST(SourceFaults, PictureCutShortIsShownWithOneWarningNamingIt) {
  const std::string path = WriteImage("cut.png", 3000);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() * 3 / 4);
  const ProgramRun run = RunProgram(kProgram, {"--source", path, "--frames", "5"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "'" + path + "' is damaged or cut short"), 1) << run.err;
}

// Waits until the record has grown past `rows` rows; false after the guard, which is long: the
// station starts slowly under the sanitizers.
bool WaitForRows(const std::string& record, std::size_t rows, std::chrono::seconds guard = 90s) {
  const auto deadline = Clock::now() + guard;
  while (Clock::now() < deadline) {
    if (Lines(record).size() > rows + 1) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SourceFaults, StreamThatStopsAndComesBackIsReportedAndTakenBack) {
  const LeakCheckOffForChildren leak_check_off;
  const int port = http_test::FreeLoopbackPort();
  auto sender = std::make_unique<StreamSender>(port);
  const std::string source = "tcp://127.0.0.1:" + std::to_string(port);
  LensLine line;
  const std::string record = Scratch("stream.csv");
  // The sender needs a moment to listen: the station is started once it accepts.
  ASSERT_TRUE(WaitUntilListening(port)) << "the sender never listened on " << port;
  std::size_t rows_before_loss = 0;
  const ProgramRun run = RunProgram(
      kProgram,
      {"--source", source, "--serial", line.Path(), "--auto", "--record", record, "--pulse-ms",
       "1"},
      600, [&](pid_t pid) {
        ASSERT_TRUE(WaitForRows(record, 5)) << "no frames analysed from the stream";
        // Quiet: the sender holds still, its connection stays open.
        sender->Pause();
        std::this_thread::sleep_for(2500ms);
        sender->Resume();
        ASSERT_TRUE(WaitForRows(record, Lines(record).size() + 5)) << "frames did not resume";
        // Gone: the sender ends, and a new one comes on the same port a while later.
        sender->Stop();
        std::this_thread::sleep_for(2500ms);
        rows_before_loss = Lines(record).size();
        sender = std::make_unique<StreamSender>(port);
        const bool back = WaitForRows(record, rows_before_loss + 5);
        kill(pid, SIGTERM);
        ASSERT_TRUE(back) << "the station did not take the stream back";
      });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "no frames are arriving from " + source), 2) << run.err;
  EXPECT_EQ(Occurrences(run.err, "frames are arriving again from " + source), 2) << run.err;
}

// A live writer into a FIFO: test frames as multipart JPEG, made by gst-launch-1.0 in a child
// process, `frames` of them at `rate` frames/s (a fraction), then it ends. Each frame is written
// as it is made.
class FifoWriter {
 public:
  FifoWriter(const std::string& fifo, int frames, const std::string& rate = "30/1",
             const std::string& pattern = "smpte") {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string count = "num-buffers=" + std::to_string(frames);
      const std::string location = "location=" + fifo;
      const std::string caps = "video/x-raw,width=320,height=240,framerate=" + rate;
      const std::string pattern_arg = "pattern=" + pattern;
      execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "videotestsrc", "is-live=true",
             count.c_str(), pattern_arg.c_str(), "!", caps.c_str(), "!", "jpegenc", "!",
             "multipartmux", "!", "filesink", "buffer-mode=unbuffered", location.c_str(), nullptr);
      _exit(127);
    }
  }
  ~FifoWriter() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    Wait(5s);
  }
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }
  // Waits for the writer's end; false after the guard.
  bool Wait(std::chrono::seconds guard) {
    const auto deadline = Clock::now() + guard;
    while (pid_ > 0 && Clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      std::this_thread::sleep_for(20ms);
    }
    return pid_ <= 0;
  }

 private:
  pid_t pid_ = -1;
};

// A FIFO is live: what its writer sent in a burst after a pause (the frames it owed while it
// was stopped) is mostly dropped, not analysed one by one as from a file.
TEST(SourceFaults, FifoWriterThatPausesLosesItsBacklog) {
  constexpr int kFrames = 300;  // 10 s of frames, of which the pause owes 75
  const std::string fifo = Scratch("live.fifo");
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FifoWriter writer(fifo, kFrames);
  // A reader of the test's own lets the writer start (its open() waits for one) and shows when
  // it has: the station is started only then, well inside its 5 s wait for a first frame. It
  // never reads, so the station gets every byte, and it stays open so that the writer always
  // has a reader.
  const int holder = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  pollfd ready{holder, POLLIN, 0};
  const bool writing = poll(&ready, 1, 60000) > 0;
  if (!writing) close(holder);
  ASSERT_TRUE(writing) << "the writer never started";
  LensLine line;
  const std::string record = Scratch("fifo.csv");
  const ProgramRun run = RunProgram(
      kProgram,
      {"--source", fifo, "--serial", line.Path(), "--auto", "--record", record, "--pulse-ms", "1"},
      120, [&](pid_t pid) {
        // The record is written in blocks, so it cannot say when frames came: a fixed time.
        std::this_thread::sleep_for(2s);
        writer.Pause();
        std::this_thread::sleep_for(2500ms);
        writer.Resume();
        const bool ended = writer.Wait(60s);
        std::this_thread::sleep_for(500ms);  // the last frames through
        kill(pid, SIGTERM);
        ASSERT_TRUE(ended) << "the writer never finished";
      });
  close(holder);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::size_t analysed = Lines(record).size() - 1;
  EXPECT_LT(analysed, static_cast<std::size_t>(kFrames - 40))
      << "the frames owed for the pause were analysed one by one\n"
      << run.err;
  EXPECT_GT(analysed, 5u);
  unlink(fifo.c_str());
}

// Opens `fifo` for reading without reading, once its writer has begun (a writer's open() waits
// for a reader): the station is then started well inside its wait for a first frame, and the
// writer always has a reader. -1 after the guard.
int HoldOnceWriting(const std::string& fifo) {
  const int holder = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (holder < 0) return -1;
  pollfd ready{holder, POLLIN, 0};
  if (poll(&ready, 1, 60000) > 0) return holder;
  close(holder);
  return -1;
}

// Reads the line until `pulses` more zoom stops have come; false after the guard.
bool WaitForPulses(PtyFarEnd& line, int pulses, std::chrono::seconds guard = 120s) {
  return line
      .ReadUntil([&](const std::string& got) { return Occurrences(got, kStop) >= pulses; }, guard)
      .done;
}

// A time-lapse camera: one frame every two seconds. Each one is analysed and pulses, and the
// source is never said to be lost between them.
TEST(SourceFaults, LiveSourceAtOneFrameInTwoSecondsIsControlledOnEveryFrame) {
  constexpr int kPulses = 4;
  const std::string fifo = Scratch("slow.fifo");
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FifoWriter writer(fifo, 1000, "1/2", "white");  // bright: a tele pulse for every frame
  const int holder = HoldOnceWriting(fifo);
  ASSERT_GE(holder, 0) << "the writer never started";
  LensLine line;
  const ProgramRun run =
      RunProgram(kProgram, {"--source", fifo, "--serial", line.Path(), "--auto", "--pulse-ms", "1"},
                 240, [&](pid_t pid) {
                   const bool opened = WaitUntilOpened(line);
                   const bool pulsed = opened && WaitForPulses(line, kPulses);
                   kill(pid, SIGTERM);
                   ASSERT_TRUE(opened) << "the station never opened the line";
                   ASSERT_TRUE(pulsed) << "fewer than " << kPulses << " pulses came";
                 });
  close(holder);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "no frames are arriving"), 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "frames are arriving again"), 0) << run.err;
  const long long handled = SummaryFigure(run.out, "frames handled");
  EXPECT_GE(handled, kPulses) << run.out;
  EXPECT_EQ(SummaryFigure(run.out, "analysed"), handled) << run.out;
  EXPECT_GE(SummaryFigure(run.out, "tele pulses"), kPulses) << run.out;
  unlink(fifo.c_str());
}

// The test's own writer of multipart JPEG into a FIFO, frame after frame on a thread, as fast as
// the FIFO takes them, so that the FIFO is always full; it can be held in the middle of a frame,
// as a writer starved on a busy machine is.
class MultipartWriter {
 public:
  MultipartWriter(const std::string& fifo, std::string jpeg) : jpeg_(std::move(jpeg)) {
    fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~MultipartWriter() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Opened() const { return fd_ >= 0; }
  // The next frame stops halfway until Release.
  void HoldMidFrame() { hold_.store(true); }
  void Release() { hold_.store(false); }
  bool Held() const { return held_.load(); }
  bool Failed() const { return failed_.load(); }

 private:
  void Run() {
    const std::string part = "--ThisRandomString\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                             std::to_string(jpeg_.size()) + "\r\n\r\n" + jpeg_ + "\r\n";
    while (!stop_.load()) {
      if (hold_.load()) {
        if (!Write(std::string_view(part).substr(0, part.size() / 2))) return;
        held_.store(true);
        while (hold_.load() && !stop_.load()) std::this_thread::sleep_for(10ms);
        held_.store(false);
        if (!Write(std::string_view(part).substr(part.size() / 2))) return;
      } else if (!Write(part)) {
        return;
      }
    }
  }
  // Whole, waiting for room as a blocking writer would, unless told to stop.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_.load()) return false;
      const ssize_t n = write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        pollfd room{fd_, POLLOUT, 0};
        poll(&room, 1, 100);
      } else {
        failed_.store(true);
        return false;
      }
    }
    return true;
  }

  std::string jpeg_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// A FIFO's writer held up in the middle of a frame for longer than a camera would be (it is
// starved on a busy machine) keeps its stream: the station waits for the rest of the frame and
// goes on, instead of opening the FIFO again in the middle of the stream, where no frame start
// is ever found again.
TEST(SourceFaults, FifoWriterHeldMidFrameOnABusyMachineIsTakenBack) {
  TestTimes times("stall=1s");
  // Writes to a FIFO the station has left fail instead of killing the test.
  struct sigaction ignore_pipe {
  }, old_pipe{};
  ignore_pipe.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore_pipe, &old_pipe);
  const std::string fifo = Scratch("held.fifo");
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string jpeg;
  {
    std::ifstream in(WriteImage("held.jpg", 0), std::ios::binary);
    jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(jpeg.size(), 100u);
  const int holder = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  LensLine line;
  std::string err;
  {
    BusyThreads busy(std::max(2u, std::thread::hardware_concurrency()));
    MultipartWriter writer(fifo, jpeg);
    ASSERT_TRUE(writer.Opened());
    const ProgramRun run = RunProgram(
        kProgram, {"--source", fifo, "--serial", line.Path(), "--auto", "--pulse-ms", "1"}, 240,
        [&](pid_t pid) {
          const bool opened = WaitUntilOpened(line, 60s);
          const bool first = opened && WaitForPulses(line, 3);
          writer.HoldMidFrame();
          const auto held_guard = Clock::now() + 60s;
          while (!writer.Held() && Clock::now() < held_guard) std::this_thread::sleep_for(10ms);
          const bool held = writer.Held();
          // Longer than a live source is left quiet before it is opened again.
          std::this_thread::sleep_for(2s);
          writer.Release();
          const bool back = held && WaitForPulses(line, 5);
          kill(pid, SIGTERM);
          ASSERT_TRUE(opened) << "the station never opened the line";
          ASSERT_TRUE(first) << "no frames from the FIFO";
          ASSERT_TRUE(held) << "the writer was never held";
          ASSERT_TRUE(back) << "the station did not take the FIFO's frames back";
        });
    err = run.err;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_FALSE(writer.Failed()) << "the station stopped reading the FIFO";
  }
  close(holder);
  // What a stream entered in the middle of a frame is told.
  EXPECT_EQ(Occurrences(err, "demultiplex"), 0) << err;
  EXPECT_EQ(Occurrences(err, "determine type"), 0) << err;
  sigaction(SIGPIPE, &old_pipe, nullptr);
  unlink(fifo.c_str());
  unlink(Scratch("held.jpg").c_str());
}

}  // namespace
