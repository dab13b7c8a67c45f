// A FIFO written by a live writer of multipart JPEG (a camera's helper) while the machine is
// busy: a damaged part fails the pipeline, and the source comes back on the writer's next
// parts, the writer never finding the FIFO without a reader.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cardlib/kxconfig.h"
#include "cardlib/kxlib.h"
#include "kx_fixture.h"
#include "support/busy_threads.h"
#include "support/test_times.h"
#include "test_media.h"

namespace cardlib_test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Part(const std::string& jpeg) {
  return "--ThisRandomString\r\nContent-Type: image/jpeg\r\nContent-Length: " +
         std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg + "\r\n";
}

// Writes parts of `before` into the FIFO as fast as it takes them, as one stream cut into pieces
// of random sizes with short pauses (a buffered writer flushes where its buffer is full, not
// where a part ends); told to, it writes half a part (a writer cut off mid-frame and started
// again) and goes on with parts of `after`. A write that finds no reader ends it, as it ends a
// writer killed by SIGPIPE.
class CameraWriter {
 public:
  CameraWriter(const std::string& fifo, const std::string& before, const std::string& after)
      : fifo_(fifo), before_(Part(before)), after_(Part(after)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~CameraWriter() {
    stop_.store(true);
    thread_.join();
  }
  void Damage() { damage_.store(true); }
  bool Damaged() const { return damaged_.load(); }
  bool FoundNoReader() const { return no_reader_.load(); }

 private:
  void Run() {
    // Waits for a reader without blocking, so that the test can always end it.
    int fd = -1;
    while (fd < 0 && !stop_.load()) {
      fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    std::mt19937 random(7);
    std::string pending;
    while (!stop_.load()) {
      while (pending.size() < 8192) {
        if (damage_.load() && !damaged_.load()) {
          pending += before_.substr(0, before_.size() / 2);
          damaged_.store(true);
        }
        pending += damaged_.load() ? after_ : before_;
      }
      const std::size_t piece = 1 + random() % 6000;
      if (!Write(fd, std::string_view(pending).substr(0, piece))) break;
      pending.erase(0, piece);
      if (random() % 8 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    if (fd >= 0) close(fd);
  }
  // Whole, waiting for room as a blocking writer would, unless told to stop.
  bool Write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_.load()) return false;
      const ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        pollfd room{fd, POLLOUT, 0};
        poll(&room, 1, 50);
      } else {
        no_reader_.store(n < 0 && errno == EPIPE);
        return false;
      }
    }
    return true;
  }

  std::string fifo_;
  std::string before_;
  std::string after_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> damage_{false};
  std::atomic<bool> damaged_{false};
  std::atomic<bool> no_reader_{false};
  std::thread thread_;
};

struct WriterCase {
  const char* name;
  bool held_open;  // another process keeps the FIFO open for reading (and never reads)
};

void PrintTo(const WriterCase& c, std::ostream* os) {
  *os << c.name;
}

// A FIFO in a folder of its own beside a black and a white JPEG for its writers, with SIGPIPE
// ignored while it lasts (a writer that finds no reader must see EPIPE, not die).
struct BlackAndWhiteFifo {
  BlackAndWhiteFifo() {
    struct sigaction ignore_pipe {};
    ignore_pipe.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore_pipe, &old_pipe);
  }
  ~BlackAndWhiteFifo() { sigaction(SIGPIPE, &old_pipe, nullptr); }
  BlackAndWhiteFifo(const BlackAndWhiteFifo&) = delete;
  BlackAndWhiteFifo& operator=(const BlackAndWhiteFifo&) = delete;

  void Make() {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(
        test_image::Write(test_image::Solid(kWidth, kHeight, {0, 0, 0}), dir.File("black.jpg")));
    ASSERT_NO_FATAL_FAILURE(test_image::Write(test_image::Solid(kWidth, kHeight, {255, 255, 255}),
                                              dir.File("white.jpg")));
  }
  std::string Black() const { return ReadAll(dir.File("black.jpg")); }
  std::string White() const { return ReadAll(dir.File("white.jpg")); }

  struct sigaction old_pipe {};
  TempDir dir;
  const std::string fifo = dir.File("camera.fifo");
};

class CardlibFifo : public KxTest, public ::testing::WithParamInterface<WriterCase> {};

// The station cannot know where a damaged part ends: its pipeline fails and is built again
// while the writer goes on, so the new one starts reading in the middle of a part. It must find
// the next part's start there, and the writer must never find the FIFO without a reader.
TEST_P(CardlibFifo, DamagedPartUnderLoadIsFollowedByTheWritersNextParts) {
  // Black before the damage, white after: a white frame can only come from a part after it.
  BlackAndWhiteFifo camera;
  ASSERT_NO_FATAL_FAILURE(camera.Make());
  const std::string& fifo = camera.fifo;
  const int holder =
      GetParam().held_open ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (GetParam().held_open) {
    ASSERT_GE(holder, 0);
  }
  bool white = false;
  bool damaged = false;
  bool no_reader = false;
  {
    BusyThreads busy(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    CameraWriter writer(fifo, camera.Black(), camera.White());
    ASSERT_NO_FATAL_FAILURE(Open(fifo));
    ASSERT_EQ(kxSetCaptureSize(kWidth, kHeight), 0);
    FrameBuffer frame(kWidth, kHeight, 3);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(kxGrabImage(frame.Bits()), 0) << kxLastError();
    writer.Damage();
    // A hang guard: the source is back within seconds once it is found again.
    const Clock::time_point guard = Clock::now() + 60s;
    while (!white && Clock::now() < guard && !writer.FoundNoReader()) {
      if (kxGrabImage(frame.Bits()) != 0) continue;
      const Rgb centre = PixelAt(frame.Pixels(), kWidth, kHeight, 3, true, kWidth / 2, kHeight / 2);
      white = writer.Damaged() && centre[0] > 200;
    }
    damaged = writer.Damaged();
    no_reader = writer.FoundNoReader();
  }
  if (holder >= 0) close(holder);
  ASSERT_TRUE(damaged) << "the writer never wrote its damaged part";
  EXPECT_FALSE(no_reader) << "the station let go of the FIFO: its writer found no reader";
  EXPECT_TRUE(white) << "no frame came from the parts after the damaged one: " << kxSourceProblem();
}

INSTANTIATE_TEST_SUITE_P(Writers, CardlibFifo,
                         ::testing::Values(WriterCase{"alone", false},
                                           WriterCase{"held_open", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// This process's open descriptors.
int OpenDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(folder)) count += entry->d_name[0] != '.';
  closedir(folder);
  return count - 1;  // the listing's own
}

using CardlibFifoWriter = KxTest;

// A writer that comes back again and again (a camera's helper restarted): each return is read by
// a pipeline of its own, on a descriptor of its own, and the one before is let go, so the
// library holds as many descriptors after the last return as after the first.
TEST_F(CardlibFifoWriter, ComingBackManyTimesLeavesNoDescriptorBehind) {
  TestTimes times("reopen=100ms");  // how soon it is read again is not the point
  // Black and white in turn: a frame of a writer's colour can only come from that writer.
  BlackAndWhiteFifo camera;
  ASSERT_NO_FATAL_FAILURE(camera.Make());
  const std::string& fifo = camera.fifo;
  const std::string colours[] = {camera.Black(), camera.White()};
  constexpr int kReturns = 6;
  std::vector<int> descriptors;  // after each writer's first frame
  FrameBuffer frame(kWidth, kHeight, 3);
  for (int writer_number = 0; writer_number <= kReturns && !HasFatalFailure(); ++writer_number) {
    SCOPED_TRACE(testing::Message() << "writer " << writer_number);
    const bool white = writer_number % 2 == 1;
    {
      CameraWriter writer(fifo, colours[white], colours[white]);
      if (writer_number == 0) {
        ASSERT_NO_FATAL_FAILURE(Open(fifo));
        ASSERT_EQ(kxSetCaptureSize(kWidth, kHeight), 0);
      }
      bool seen = false;
      const Clock::time_point guard = Clock::now() + 30s;
      while (!seen && Clock::now() < guard && !writer.FoundNoReader()) {
        if (kxGrabImage(frame.Bits()) != 0) continue;
        const Rgb centre =
            PixelAt(frame.Pixels(), kWidth, kHeight, 3, true, kWidth / 2, kHeight / 2);
        seen = (centre[0] > 200) == white;
      }
      ASSERT_FALSE(writer.FoundNoReader()) << "the station let go of the FIFO";
      ASSERT_TRUE(seen) << "no frame from this writer: " << kxSourceProblem();
      descriptors.push_back(OpenDescriptors());
    }
    // Gone: the next writer comes only once the station has seen this one's end, so that its
    // stream is read by a pipeline of its own.
    const Clock::time_point guard = Clock::now() + 30s;
    bool ended = false;
    while (!ended && Clock::now() < guard) {
      ended = kxSourceStalled() != 0 && std::string(kxSourceProblem()) == "the stream ended";
      if (!ended) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ended) << "the writer's end was not seen: " << kxSourceProblem();
  }
  ASSERT_EQ(descriptors.size(), static_cast<std::size_t>(kReturns + 1));
  // One more now and then (a pipeline going while the next starts, longer on a busy machine), so
  // the fewest of the last three returns is judged; one more each return is a leak.
  const int fewest_at_the_end = *std::min_element(descriptors.end() - 3, descriptors.end());
  EXPECT_LE(fewest_at_the_end, descriptors[1] + 1) << ::testing::PrintToString(descriptors);
}

}  // namespace
}  // namespace cardlib_test
