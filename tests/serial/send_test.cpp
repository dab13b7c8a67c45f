// ComSend: exactly the bytes, a closed port recorded, a held line timed out and purged.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "com_fixture.h"
#include "exception.h"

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

TEST_F(Send, HeldByXoffTimesOutAndTheNextSendWorksAfterXon) {
  termios t = pty.SlaveTermios();
  t.c_iflag |= IXON;  // the port's flow control, which the component keeps
  pty.SetSlaveTermios(t);
  OpenCollecting();
  // The marker after XOFF shows the tty has seen the XOFF.
  ASSERT_TRUE(pty.Write("\x13M"));
  ASSERT_TRUE(ServeUntil([&] { return Joined() == "M"; })) << Joined();

  try {
    com->ComSend(":WFCBB99");
    ADD_FAILURE() << "a held write reported success";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Send Timeout");
  }
  EXPECT_THROW(com->SetBaud(9600), Exception) << "still open";

  ASSERT_TRUE(pty.Write("\x11N"));
  ASSERT_TRUE(ServeUntil([&] { return Joined() == "MN"; })) << Joined();
  com->ComSend(":WFCBBFE");
  // The timed-out command was purged: only the new one reaches the line.
  EXPECT_EQ(pty.Drain(50ms), ":WFCBBFE");
}

}  // namespace
