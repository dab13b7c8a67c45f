// The lens line comes back by itself: an adapter pulled out and plugged in again (a symlink
// removed and made again for a new pseudo-terminal, as udev's by-id names behave), and a port that
// is missing at start-up. Meanwhile the station says so once, and the summary counts only the
// pulses that went out whole.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/http_get.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;

// Long: the first frames after a start or a reconnect are slow under the sanitizers.
constexpr auto kPulseGuard = 60s;

// Whole tele pulses, after a zoom stop that may come first (a command in force when the line
// went is stopped on its return).
::testing::AssertionResult PulsesAfterReturn(std::string sent) {
  if (sent.starts_with(kStop)) sent.erase(0, kStop.size());
  return WholeTelePulses(sent);
}

bool HasTelePulse(const std::string& got) {
  return got.find(kTelePulse) != std::string::npos;
}

// An adapter plugged in at `device`: a new far end behind that name. Waits until the station has
// opened it and sent a pulse, then ends the station and collects what reached the line.
struct PluggedIn {
  bool opened = false;
  bool pulsed = false;
  std::string bytes;
};
PluggedIn PlugInAndCollect(const std::string& device, pid_t pid) {
  PluggedIn result;
  LensLine line;
  line.ReleaseSlave();  // the station's end closing then reads as a hang-up
  if (symlink(line.Path().c_str(), device.c_str()) != 0) {
    ADD_FAILURE() << "cannot link " << device << " to " << line.Path();
    kill(pid, SIGTERM);
    return result;
  }
  result.opened = WaitUntilOpened(line);
  const PtyFarEnd::Received pulses = line.ReadUntil(HasTelePulse, kPulseGuard);
  kill(pid, SIGTERM);
  result.pulsed = pulses.done;
  result.bytes = pulses.bytes + line.ReadUntil([](const std::string&) { return false; }).bytes;
  return result;
}

TEST(LineRecovery, RepluggedAdapterIsTakenBackAndAutomaticModeResumes) {
  const std::string image = WriteImage("bright.png", 0);
  const std::string device = Scratch("ttyUSB0");
  unlink(device.c_str());
  auto first = std::make_unique<LensLine>();
  ASSERT_EQ(symlink(first->Path().c_str(), device.c_str()), 0);
  std::string on_second;
  const ProgramRun run =
      RunProgram(kProgram, {"--source", image, "--serial", device, "--auto"}, 120, [&](pid_t pid) {
        ASSERT_TRUE(WaitUntilOpened(*first));
        ASSERT_TRUE(first->ReadUntil(HasTelePulse, kPulseGuard).done)
            << "no pulse before the unplugging";
        // Pulled out: the device node goes, and its line hangs up.
        unlink(device.c_str());
        first.reset();
        // Plugged in again: the same name, a new device.
        const PluggedIn second = PlugInAndCollect(device, pid);
        on_second = second.bytes;
        ASSERT_TRUE(second.opened) << "the station did not open the new device";
        ASSERT_TRUE(second.pulsed) << "no pulse after the reconnect: " << second.bytes;
      });
  unlink(device.c_str());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "serial port " + device + ": reconnected."), 1) << run.err;
  // The loss is said once: one read or send error, no message per frame after it.
  EXPECT_EQ(Occurrences(run.err, "Read Error: ") + Occurrences(run.err, "Send Error: "), 1)
      << run.err;
  EXPECT_EQ(Occurrences(run.err, "Com not initialized"), 0) << run.err;
  EXPECT_TRUE(PulsesAfterReturn(on_second));
}

TEST(LineRecovery, PortMissingAtStartIsOpenedWhenItAppears) {
  const std::string image = WriteImage("bright.png", 0);
  const std::string device = Scratch("ttyUSB1");
  std::string sent;
  const int metrics_port = http_test::FreeLoopbackPort();
  const ProgramRun run = RunProgram(
      kProgram,
      {"--source", image, "--serial", device, "--auto", "--metrics", std::to_string(metrics_port)},
      120, [&](pid_t pid) {
        // Frames handled, as the metrics count them, say the station has looked for the port at
        // its start, however slow it was.
        const auto handling = [&] {
          const std::string body = http_test::Get(metrics_port, "/metrics").body;
          const std::string name = "\nautozoom_frames_handled_total ";
          const std::size_t at = body.find(name);
          return at != std::string::npos && std::atof(body.c_str() + at + name.size()) >= 3;
        };
        const auto guard = std::chrono::steady_clock::now() + test_deadline::Share(60s);
        while (!handling() && std::chrono::steady_clock::now() < guard)
          std::this_thread::sleep_for(50ms);
        if (!handling()) {
          kill(pid, SIGTERM);
          FAIL() << "no frames handled before the port appeared";
        }
        const PluggedIn line = PlugInAndCollect(device, pid);
        sent = line.bytes;
        ASSERT_TRUE(line.opened) << "the station did not open the device once it was there";
        ASSERT_TRUE(line.pulsed) << "no pulse once the port was there: " << line.bytes;
      });
  unlink(device.c_str());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "serial port " + device + ": Comport Unavailable."), 1) << run.err;
  EXPECT_EQ(Occurrences(run.err, "serial port " + device + ": reconnected."), 1) << run.err;
  EXPECT_EQ(Occurrences(run.err, "Com not initialized"), 0) << "a message per frame: " << run.err;
  EXPECT_TRUE(PulsesAfterReturn(sent));
  // Every pulse reached the line: none was tried into the missing port.
  EXPECT_EQ(SummaryFigure(run.out, "tele pulses"), Occurrences(sent, kTelePulse)) << run.out;
  EXPECT_EQ(run.out.find("failed pulse"), std::string::npos) << run.out;
}

// The record's columns, looked up by the header's names.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

// Only the pulses need the line: with none at all (/dev/null is no terminal) every frame is
// counted and recorded, and each pulse the count asks for is held, not tried, and recorded so.
TEST(LineRecovery, WithoutALineEveryFrameIsCountedAndItsPulsesAreHeld) {
  const std::string image = WriteImage("bright.png", 0);
  const std::string record = Scratch("no_line.csv");
  const ProgramRun run =
      RunProgram(kProgram, {"--source", image, "--serial", "/dev/null", "--auto", "--frames", "30",
                            "--record", record, "--unpaced", "--settle-frames", "2"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(SummaryFigure(run.out, "analysed"), 30) << run.out;
  EXPECT_EQ(run.out.find("failed pulse"), std::string::npos) << run.out;
  EXPECT_EQ(Occurrences(run.err, "Com not initialized"), 0) << run.err;
  const std::vector<std::string> lines = Lines(record);
  ASSERT_EQ(lines.size(), 31u) << "a header and a row per frame";
  const std::vector<std::string> header = Fields(lines[0]);
  const auto column = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::size_t dark = column("dark_pixels"), pulse = column("pulse"),
                    sent = column("pulse_sent");
  ASSERT_LT(std::max({dark, pulse, sent}), header.size()) << lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::vector<std::string> row = Fields(lines[i]);
    ASSERT_EQ(row.size(), header.size());
    EXPECT_EQ(row[dark], "0");
    // A held pulse moved nothing: no settle frames follow it, every frame asks again.
    EXPECT_EQ(row[pulse], "tele");
    EXPECT_EQ(row[sent], "line-down");
  }
}

}  // namespace
