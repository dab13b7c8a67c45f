// The lens line pulled and plugged back again and again, quickly, with noise arriving and a pulse
// on every frame: a send that finds the device gone closes the port while the reader waits to
// hand over a packet. The station must keep handling frames, take the line back every time, and
// still end on SIGTERM with a stop last on the line.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "program_fixture.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPulls = 8;
// Long: the first frames after a start are slow under the sanitizers. A station that hangs fails
// at this guard.
constexpr auto kGuard = 30s;

// Bytes a flaky line brings: flow-control characters, zeros, and random ones.
std::string Noise(std::mt19937& random) {
  static const char kSpecial[] = {'\x11', '\x13', '\x00', '\xff'};
  std::string noise(64, '\0');
  for (char& c : noise)
    c = random() % 2 ? kSpecial[random() % 4] : static_cast<char>(random() % 256);
  return noise;
}

// Feeds noise to the station while it reads what the station sends, until `done` holds for what
// came or the guard runs out.
bool NoisyReadUntil(const PtyFarEnd& line, std::mt19937& random, std::string* got,
                    const std::function<bool(const std::string&)>& done) {
  const auto deadline = Clock::now() + kGuard;
  while (!done(*got)) {
    if (Clock::now() > deadline) return false;
    line.Offer(Noise(random), 1ms);
    *got += line.Read(3ms, nullptr, 1ms);
  }
  return true;
}

bool HasTele(const std::string& got) {
  return got.find(kTele) != std::string::npos;
}

TEST(LineStorm, QuickPullsWithNoiseAndAPulseOnEveryFrameNeverHoldTheStation) {
  const std::string image = WriteImage("storm.png", 0);
  const std::string device = Scratch("ttyUSB_storm");
  unlink(device.c_str());
  std::mt19937 random(static_cast<unsigned>(getpid()));
  int reconnects_seen = 0;
  std::string last_line;
  const ProgramRun run = RunProgram(
      kProgram,
      {"--source", image, "--unpaced", "--serial", device, "--auto", "--pulse-ms", "5",
       "--settle-frames", "0"},
      110, [&](pid_t pid) {
        for (int plug = 0; plug <= kPulls; ++plug) {
          SCOPED_TRACE("plug " + std::to_string(plug));
          auto line = std::make_unique<LensLine>();
          line->ReleaseSlave();  // the station's end closing then reads as a hang-up
          if (symlink(line->Path().c_str(), device.c_str()) != 0) {
            kill(pid, SIGKILL);
            FAIL() << "cannot link " << device;
          }
          std::string got;
          // Opened (taken back, after the first), and frames handled again: a pulse came.
          if (!WaitUntilOpened(*line, kGuard) || !NoisyReadUntil(*line, random, &got, HasTele)) {
            kill(pid, SIGKILL);
            FAIL() << "the station stopped: no pulse on the line within the guard: " << got;
          }
          if (plug > 0) ++reconnects_seen;
          if (plug == kPulls) {
            kill(pid, SIGTERM);
            got += line->ReadUntil([](const std::string&) { return false; }, kGuard).bytes;
            last_line = got;
            break;
          }
          // Noise as a pulse ends, so that its packet is handed over just behind the next frame;
          // pulled in the middle of that frame's pulse: its stop finds the device gone.
          got.clear();
          if (!NoisyReadUntil(*line, random, &got,
                              [](const std::string& g) { return g.ends_with(kStop); })) {
            kill(pid, SIGKILL);
            FAIL() << "the station stopped: no pulse on the line within the guard: " << got;
          }
          line->Write(std::string(100, '\x13'));
          got = line->ReadUntil([](const std::string& g) { return g.ends_with(kTele); }, kGuard)
                    .bytes;
          unlink(device.c_str());
          line.reset();
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
        }
      });
  unlink(device.c_str());
  EXPECT_EQ(reconnects_seen, kPulls);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "serial port " + device + ": reconnected."), kPulls) << run.err;
  EXPECT_TRUE(last_line.ends_with(kStop))
      << "last on the line: "
      << last_line.substr(last_line.size() > 40 ? last_line.size() - 40 : 0);
}

}  // namespace
