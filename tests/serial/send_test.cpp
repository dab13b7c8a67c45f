// ComSend: exactly the bytes, a closed port recorded, a held line timed out and purged.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "com_fixture.h"
#include "platform/exception.h"

namespace {

using namespace std::chrono_literals;
using Send = ComFixture;

TEST_F(Send, WritesExactlyTheBytes) {
  const std::string cases[] = {
      ":WFCBB99",
      std::string(":WF\0BB\0\0", 8),  // zero bytes go out too
      std::string(300, 'z'),
      "",
  };
  com->SetBaud(4800);
  com->SetParity(even);
  com->ComInit();
  ASSERT_TRUE(com->Connected()) << com->Status();
  for (const auto& sent : cases) {
    SCOPED_TRACE(sent.size());
    com->ComSend(sent);
    EXPECT_EQ(pty.ReadCount(sent.size()).bytes, sent);
    EXPECT_EQ(pty.Drain(30ms), "") << "nothing more";
  }
}

TEST_F(Send, ClosedPortIsRecordedNotThrown) {
  for (const char* when : {"never opened", "after ComClose"}) {
    SCOPED_TRACE(when);
    if (std::string(when) == "after ComClose") {
      com->ComInit();
      ASSERT_TRUE(com->Connected());
      com->ComClose();
    }
    EXPECT_NO_THROW(com->ComSend(":WFCBB99"));
    EXPECT_EQ(com->Status(), "Com not initialized.");
    EXPECT_FALSE(com->Connected());
    EXPECT_EQ(pty.Drain(30ms), "");
  }
}

// The lens controller stops reading; the line takes only the first 3 bytes of a command before
// the send's time is up. That is a failure, and the part that went is purged: the next command
// reaches the line whole.
// One state for the port: Connected() and PortOpen() never disagree, and the reason a port was
// lost outlives the sends that find it lost.
TEST_F(Send, OnePortStateThroughOpenCloseAndLoss) {
  PtyFarEnd going;
  const auto send = [&] { com->ComSend(":WFCBB99"); };
  const std::function<void()> init = [&] { com->ComInit(); };
  struct {
    const char* step;
    std::function<void()> act;
    TPortState state;
    const char* status;
    const char* thrown = "";
  } const steps[] = {
      {"made", [] {}, TPortState::Closed, ""},
      {"send before any open", send, TPortState::Closed, "Com not initialized."},
      {"open", init, TPortState::Open, "Com not initialized."},
      {"close", [&] { com->ComClose(); }, TPortState::Closed, "Com not initialized."},
      {"open a missing device",
       [&] {
         com->SetDevice("/dev/no-such-serial-device");
         com->ComInit();
       },
       TPortState::Closed, "Comport Unavailable. No such file or directory"},
      {"send after the failed open", send, TPortState::Closed, "Com not initialized."},
      {"open a device that will go",
       [&] {
         com->SetDevice(going.Path());
         com->ComInit();
       },
       TPortState::Open, "Com not initialized."},
      {"send to the device gone",
       [&] {
         going.CloseMaster();
         going.ReleaseSlave();
         send();
       },
       TPortState::Lost, "Send Error: 5", "Send Error: 5"},
      {"send to the lost port", send, TPortState::Lost, "Send Error: 5"},
      {"close the lost port", [&] { com->ComClose(); }, TPortState::Lost, "Send Error: 5"},
      {"open again",
       [&] {
         com->SetDevice(pty.Path());
         com->ComInit();
       },
       TPortState::Open, "Send Error: 5"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    std::string thrown;
    try {
      s.act();
    } catch (const Exception& e) {
      thrown = e.Message();
    }
    EXPECT_EQ(thrown, s.thrown);
    EXPECT_EQ(com->State(), s.state);
    EXPECT_EQ(com->Status(), s.status);
    EXPECT_EQ(com->Connected(), s.state == TPortState::Open);
    EXPECT_EQ(com->PortOpen(), s.state == TPortState::Open);
  }
  TThread::CheckSynchronize(0);
}

TEST_F(Send, CommandTheLineTakesOnlyPartOfTimesOut) {
  com->SetBaud(4800);
  com->SetParity(even);
  com->ComInit();
  ASSERT_TRUE(com->Connected()) << com->Status();
  ASSERT_TRUE(pty.FillLeavingRoom(3)) << "the line could not be filled";
  try {
    com->ComSend(":WFCBB99");
    ADD_FAILURE() << "a partly taken command reported success";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Send Timeout");
  }
  // What the far end has not read yet is filler; the purge dropped the part of the command.
  const std::string before = pty.Drain(50ms);
  EXPECT_EQ(before.find(':'), std::string::npos) << "a part of the timed-out command went";
  com->ComSend(":WFCBBFE");
  EXPECT_EQ(pty.ReadCount(8).bytes, ":WFCBBFE");
}

// The lens controller stops reading until the line is full: the send times out, the port stays
// open, and once the far end reads again the next command goes out alone.
TEST_F(Send, HeldLineTimesOutAndTheNextSendWorksOnceItMoves) {
  OpenCollecting();
  ASSERT_TRUE(pty.FillLeavingRoom(0)) << "the line could not be filled";
  try {
    com->ComSend(":WFCBB99");
    ADD_FAILURE() << "a held write reported success";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Send Timeout");
  }
  EXPECT_THROW(com->SetBaud(9600), Exception) << "still open";

  const std::string filler = pty.Drain(50ms);
  EXPECT_EQ(filler.find(':'), std::string::npos) << "a part of the timed-out command went";
  com->ComSend(":WFCBBFE");
  // The timed-out command was purged: only the new one reaches the line.
  EXPECT_EQ(pty.Drain(50ms), ":WFCBBFE");
}

// XOFF from the far end (or line noise) holds nothing, even on a port that had software flow
// control on before it was opened; XON and XOFF arrive as packets like any other byte.
TEST_F(Send, XoffFromTheFarEndHoldsNothing) {
  termios t = pty.SlaveTermios();
  t.c_iflag |= IXON | IXANY;
  pty.SetSlaveTermios(t);
  OpenCollecting();
  ASSERT_TRUE(pty.Write("\x13M"));
  ASSERT_TRUE(ServeUntil([&] { return Joined() == "\x13M"; })) << Joined();
  for (const char* command : {":WFCBB99", ":WFCBBFE"}) {
    SCOPED_TRACE(command);
    EXPECT_NO_THROW(com->ComSend(command));
    EXPECT_EQ(pty.ReadCount(8).bytes, command);
  }
}

}  // namespace

// A pulse: the command, the pause (timed on the pulse thread), the stop; on a closed port it is
// recorded as a send is; a command the line does not take whole sends no stop.
TEST_F(Send, PulseWritesCommandPauseAndStopInOrder) {
  for (const char* when : {"closed", "open", "held"}) {
    SCOPED_TRACE(when);
    const std::string mode = when;
    if (mode != "closed") {
      com->SetBaud(4800);
      com->SetParity(even);
      com->ComInit();
      ASSERT_TRUE(com->Connected()) << com->Status();
    }
    if (mode == "closed") {
      EXPECT_FALSE(com->ComSendPulse(":WFCBB99", ":WFCBBFE", 20ms));
      EXPECT_EQ(com->Status(), "Com not initialized.");
      EXPECT_EQ(pty.Drain(30ms), "");
    } else if (mode == "open") {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(com->ComSendPulse(":WFCBB99", ":WFCBBFE", 20ms));
      // The pause is never shorter than asked; how much longer is the benchmark's business.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
      EXPECT_EQ(pty.ReadCount(16).bytes, ":WFCBB99:WFCBBFE");
      EXPECT_TRUE(com->ComSendPulse(":WFCBB00", ":WFCBBFE", 0ms));
      EXPECT_EQ(pty.ReadCount(16).bytes, ":WFCBB00:WFCBBFE");
    } else {
      ASSERT_TRUE(pty.FillLeavingRoom(3)) << "the line could not be filled";
      EXPECT_THROW(com->ComSendPulse(":WFCBB99", ":WFCBBFE", 0ms), Exception);
      EXPECT_EQ(pty.Drain(50ms).find(':'), std::string::npos) << "a part of a pulse went";
    }
    com->ComClose();
  }
}

// When a pulse's command and stop were written: within the call, the stop at least the pause after
// the command; nothing for a pulse that did not go out whole, on a closed port or a held line.
TEST_F(Send, PulseTellsWhenItsCommandAndStopWereWritten) {
  using Clock = std::chrono::steady_clock;
  com->SetBaud(4800);
  com->SetParity(even);
  com->ComInit();
  ASSERT_TRUE(com->Connected()) << com->Status();
  for (const std::chrono::milliseconds pause : {0ms, 1ms, 20ms}) {
    SCOPED_TRACE(pause.count());
    const Clock::time_point before = Clock::now();
    ASSERT_TRUE(com->ComSendPulse(":WFCBB99", ":WFCBBFE", pause));
    const Clock::time_point after = Clock::now();
    ASSERT_TRUE(com->LastPulseWritten());
    const TPulseWritten written = *com->LastPulseWritten();
    EXPECT_GE(written.Command, before);
    EXPECT_GE(written.Stop, written.Command + pause);
    EXPECT_LE(written.Stop, after);
    // The overrun is the pulse writer's own figure: the stop's lateness beyond the pulse length.
    EXPECT_EQ(written.Overrun, written.Stop - written.Command - pause);
    EXPECT_GE(written.Overrun, Clock::duration::zero());
    EXPECT_EQ(pty.ReadCount(16).bytes, ":WFCBB99:WFCBBFE");
  }
  com->ComClose();
  EXPECT_FALSE(com->ComSendPulse(":WFCBB99", ":WFCBBFE", 0ms));
  EXPECT_FALSE(com->LastPulseWritten()) << "a pulse on a closed port";

  com->ComInit();
  ASSERT_TRUE(com->Connected()) << com->Status();
  ASSERT_TRUE(com->ComSendPulse(":WFCBB99", ":WFCBBFE", 0ms));
  ASSERT_TRUE(com->LastPulseWritten());
  ASSERT_TRUE(pty.FillLeavingRoom(3)) << "the line could not be filled";
  EXPECT_THROW(com->ComSendPulse(":WFCBB99", ":WFCBBFE", 0ms), Exception);
  EXPECT_FALSE(com->LastPulseWritten()) << "a pulse the held line did not take";
  com->ComClose();
}
