#include "serial/posix_port.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "serial/pulse_writer.h"
#include "support/pty_far_end.h"

namespace {

using namespace std::chrono_literals;
using serial::LineSettings;
using serial::Parity;
using serial::PosixPort;
using serial::ReadTimeouts;
using serial::ReadTimer;
using serial::StopBits;

// ---- The clock arithmetic of one read, on made-up times.

struct TimerCase {
  const char* name;
  ReadTimeouts timeouts;
  std::size_t asked;
  std::vector<int> bytes_at_ms;  // when bytes arrived
  int now_ms;
  std::optional<int> remaining_ms;  // nullopt: no limit
};

TEST(ReadTimer, WindowsRules) {
  const TimerCase cases[] = {
      {"idle line, total limit 11 x 80 + 100", {11, 11, 100}, 80, {}, 0, 980},
      {"idle line, half way", {11, 11, 100}, 80, {}, 500, 480},
      {"interval runs from the last byte", {11, 11, 100}, 80, {500}, 505, 6},
      {"total limit wins near its end", {11, 11, 100}, 80, {975}, 978, 2},
      {"gap longer than the interval ends it", {11, 11, 100}, 80, {0}, 20, 0},
      {"no limits at all", {0, 0, 0}, 10, {}, 1000, std::nullopt},
      {"interval only: none before the first byte", {5, 0, 0}, 10, {}, 1000, std::nullopt},
      {"interval only: after a byte", {5, 0, 0}, 10, {100, 101}, 103, 3},
      {"constant only", {0, 0, 50}, 10, {10}, 20, 30},
      {"nothing asked: the constant alone", {1, 1, 9}, 0, {}, 0, 9},
  };
  const auto t0 = ReadTimer::Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadTimer timer(c.timeouts, c.asked, t0);
    for (int at : c.bytes_at_ms) timer.ByteArrived(t0 + std::chrono::milliseconds(at));
    const auto left = timer.Remaining(t0 + std::chrono::milliseconds(c.now_ms));
    ASSERT_EQ(left.has_value(), c.remaining_ms.has_value());
    if (left) {
      EXPECT_EQ(*left, std::chrono::milliseconds(*c.remaining_ms));
    }
  }
}

// ---- The port on a pseudo-terminal.

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(port.Open(pty.Path())); }
  PtyFarEnd pty;
  PosixPort port;
};

TEST_F(PortTest, AnyBaudAndStopBitsReadBackFromTheTty) {
  ASSERT_TRUE(port.IsPseudoTerminal());
  // Parity and data bits are taken as asked on a pseudo-terminal, which cannot keep them.
  ASSERT_FALSE(port.SetLineSettings({12345, 7, Parity::kEven, StopBits::kTwo}));
  LineSettings back;
  ASSERT_FALSE(port.GetLineSettings(&back));
  EXPECT_EQ(back.baud, 12345u);
  EXPECT_EQ(back.stop_bits, StopBits::kTwo);
}

TEST_F(PortTest, SettingsNoTtyCanHaveAreRefusedAndThePortStaysUsable) {
  const LineSettings refused[] = {
      {0, 8, Parity::kNone, StopBits::kOne},  // baud 0 would hang the line up
      {9600, 4, Parity::kNone, StopBits::kOne},        {9600, 9, Parity::kNone, StopBits::kOne},
      {9600, 8, Parity::kNone, StopBits::kOneAndHalf}, {9600, 5, Parity::kNone, StopBits::kTwo},
  };
  for (const auto& settings : refused) {
    SCOPED_TRACE(testing::Message() << settings.baud << " baud, " << settings.data_bits
                                    << " bits, stop " << int(settings.stop_bits));
    EXPECT_EQ(port.SetLineSettings(settings).code, EINVAL);
  }
  EXPECT_FALSE(port.SetLineSettings({9600, 5, Parity::kNone, StopBits::kOneAndHalf}));
}

TEST_F(PortTest, OpenIsExclusiveUntilClosed) {
  PosixPort second;
  const serial::PortError busy = second.Open(pty.Path());
  EXPECT_EQ(busy.code, EWOULDBLOCK);
  EXPECT_FALSE(busy.message.empty());
  port.Close();
  // The tty stays open through the fixture's own descriptor: reopening must still work.
  EXPECT_FALSE(second.Open(pty.Path()));
}

TEST(PortOpen, MissingDeviceGivesItsErrno) {
  PosixPort port;
  const serial::PortError error = port.Open("/dev/no-such-serial-device");
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_EQ(error.message, "No such file or directory");
  EXPECT_FALSE(port.IsOpen());
}

// The refusals that read alike from outside each say what to mend; other errors keep the
// system's words alone.
TEST(PortOpen, RefusalsThatLookAlikeSayWhichOneItWas) {
  const struct {
    int code;
    const char* reason;
  } cases[] = {
      {EACCES,
       "Permission denied (the device's owner, group and mode do not let this user open it)"},
      {EPERM, "Operation not permitted (a device policy forbids it: a service's DeviceAllow=)"},
      {EBUSY, "Device or resource busy (another program holds the line exclusively)"},
      {EWOULDBLOCK, "Resource temporarily unavailable (another station holds the line)"},
      {ENOENT, "No such file or directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serial::OpenFailureReason(serial::ErrorFromErrno(c.code)), c.reason) << c.code;
}

TEST_F(PortTest, ReadEndsWhenTheIntervalPassesAfterTheLastByte) {
  ASSERT_FALSE(port.SetLineSettings({9600, 8, Parity::kNone, StopBits::kOne}));
  port.SetReadTimeouts({20, 0, 0});  // no total limit: only the interval can end this read
  // A hang guard: wakes the read after 5 s, unless the read ended first.
  serial::WakeEvent hang_guard;
  serial::WakeEvent read_done;
  std::thread guard([&] {
    pollfd p{read_done.fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) == 0) hang_guard.Signal();
  });
  ASSERT_TRUE(pty.Write("abc"));
  char buffer[16];
  const serial::ReadResult read = port.Read(buffer, sizeof buffer, hang_guard.fd());
  read_done.Signal();
  guard.join();
  EXPECT_FALSE(read.woken) << "the read hung";
  EXPECT_EQ(std::string(buffer, read.count), "abc");
}

TEST_F(PortTest, ReadEndsWithWhatCameWhenAllAskedForArrived) {
  ASSERT_FALSE(port.SetLineSettings({9600, 8, Parity::kNone, StopBits::kOne}));
  port.SetReadTimeouts({0, 0, 0});  // no limits: only the count can end it
  ASSERT_TRUE(pty.Write("0123456789"));
  char buffer[4];
  const serial::ReadResult read = port.Read(buffer, sizeof buffer, -1);
  EXPECT_EQ(std::string(buffer, read.count), "0123");
}

TEST_F(PortTest, WakeUpGivenBeforeTheReadIsNotLost) {
  port.SetReadTimeouts({0, 0, 0});
  serial::WakeEvent wake;
  wake.Signal();
  char buffer[8];
  const serial::ReadResult read = port.Read(buffer, sizeof buffer, wake.fd());
  EXPECT_TRUE(read.woken);
  EXPECT_EQ(read.count, 0u);
}

// The far end stops reading and the line has room for 3 bytes of an 8-byte command: the bytes
// it took are no success when the deadline passes with the rest still outside.
TEST_F(PortTest, WritePartlyTakenByTheDeadlineTimesOut) {
  ASSERT_FALSE(port.SetLineSettings({4800, 8, Parity::kEven, StopBits::kOne}));
  ASSERT_TRUE(pty.FillLeavingRoom(3)) << "the line could not be filled";
  const serial::WriteResult write = port.Write(":WFCBB99", 8, 24ms);
  EXPECT_EQ(write.status, serial::WriteStatus::kTimedOut);
  EXPECT_EQ(write.accepted, 3u);
}

// A pulse's command and its stop are each allowed the time of every one of their bytes before
// they give up on a line that does not take them: held from the command on, or from the stop on
// (the command had room). Only the lower bound is looked at: a busy machine is slower, never
// faster.
TEST(PulseWrite, EachWriteIsAllowedTheTimeOfAllItsBytes) {
  using Clock = serial::PulseWriter::Clock;
  constexpr auto kPerByte = 40ms;
  const std::string command = ":WFCBB99", stop = ":WFCBBFE";
  const auto whole_write = kPerByte * static_cast<int>(stop.size());
  const struct {
    const char* name;
    std::size_t room;
    bool command_held;
  } cases[] = {{"the command held", 0, true}, {"the stop held", command.size(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyFarEnd far_end;
    PosixPort port;
    ASSERT_FALSE(port.Open(far_end.Path()));
    ASSERT_FALSE(port.SetLineSettings({4800, 8, Parity::kEven, StopBits::kOne}));
    ASSERT_TRUE(far_end.FillLeavingRoom(c.room)) << "the line could not be filled";
    serial::PulseWriter writer;
    const Clock::time_point start = Clock::now();
    const serial::PulseWriter::Result result = writer.Pulse(port, command, stop, 0ms, kPerByte);
    const Clock::time_point end = Clock::now();
    if (c.command_held) {
      EXPECT_EQ(result.command.status, serial::WriteStatus::kTimedOut);
      EXPECT_FALSE(result.stop);
      EXPECT_GE(end - start, whole_write);
    } else {
      ASSERT_EQ(result.command.status, serial::WriteStatus::kDone);
      ASSERT_TRUE(result.stop);
      EXPECT_EQ(result.stop->status, serial::WriteStatus::kTimedOut);
      EXPECT_GE(end - result.command_left, whole_write);
    }
  }
}

TEST_F(PortTest, HungUpLineFailsReadAndWriteWithEio) {
  ASSERT_FALSE(port.SetLineSettings({9600, 8, Parity::kNone, StopBits::kOne}));
  port.SetReadTimeouts({0, 0, 0});
  pty.CloseMaster();
  char buffer[8];
  const serial::ReadResult read = port.Read(buffer, sizeof buffer, -1);
  EXPECT_EQ(read.error.code, EIO);
  const serial::WriteResult write = port.Write("x", 1, 100ms);
  EXPECT_EQ(write.status, serial::WriteStatus::kRefused);
  EXPECT_EQ(write.error.code, EIO);
}

}  // namespace
