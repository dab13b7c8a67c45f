// The reader: what arrives is cut into packets and handed to OnPacketReceived on the main thread.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "com_fixture.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "support/hang_guard.h"

namespace {

using namespace std::chrono_literals;
using Packets = ComFixture;

TEST_F(Packets, BurstBecomesOnePacketFromTheReader) {
  struct {
    std::uint32_t packet_size;
    std::string sent;
  } const cases[] = {
      {80, "0123456789"},  // shorter than a packet: ended by the interval
      {8, ":WFCBB99"},     // exactly a packet: ended by the count, all of it in one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet_size);
    packets.clear();
    senders.clear();
    com->SetPacketSize(c.packet_size);
    com->SetTimeout(300);  // a wide interval: the burst cannot be cut by a slow machine
    OpenCollecting();
    ASSERT_TRUE(pty.Write(c.sent));
    ASSERT_TRUE(ServeUntil([&] { return !packets.empty(); }));
    ServeFor(100ms);
    ASSERT_EQ(packets.size(), 1u) << Joined();
    EXPECT_EQ(packets[0], c.sent);
    // Sender is the reader thread, not the component.
    EXPECT_NE(senders[0], com.get());
    EXPECT_NE(dynamic_cast<TComport*>(senders[0]), nullptr);
    com->ComClose();
  }
}

TEST_F(Packets, MoreThanPacketSizeMakeSeveralInOrder) {
  com->SetPacketSize(4);
  // A handler that changes its buffer changes nothing that comes after.
  com->OnPacketReceived = [&](TObject*, std::string& buffer) {
    packets.push_back(buffer);
    buffer += "changed";
  };
  com->ComInit();
  ASSERT_TRUE(com->Connected()) << com->Status();
  const std::string sent = "abcdefghijklmnopqrstuvwxyz";
  ASSERT_TRUE(pty.Write(sent));
  ASSERT_TRUE(ServeUntil([&] { return Joined().size() >= sent.size(); })) << Joined();
  EXPECT_EQ(Joined(), sent);
  EXPECT_GE(packets.size(), 7u);
  for (const auto& p : packets) EXPECT_LE(p.size(), 4u) << p;
}

TEST_F(Packets, ZeroByteEndsThePacket) {
  struct {
    std::string sent;
    std::string delivered;
  } const cases[] = {
      {std::string("ab\0cd", 5), "ab"},  // the bytes after the zero are not delivered
      {std::string("\0xyz", 4), ""},     // a first zero gives an empty packet
  };
  com->SetTimeout(300);
  OpenCollecting();
  for (const auto& c : cases) {
    packets.clear();
    ASSERT_TRUE(pty.Write(c.sent));
    ASSERT_TRUE(ServeUntil([&] { return !packets.empty(); }));
    ServeFor(100ms);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], c.delivered);
  }
}

TEST_F(Packets, HandlerSetAfterComInitWaitsForTheNextComInit) {
  OpenCollecting();
  int late_calls = 0;
  com->OnPacketReceived = [&](TObject*, std::string&) { ++late_calls; };
  ASSERT_TRUE(pty.Write("one"));
  ASSERT_TRUE(ServeUntil([&] { return Joined() == "one"; }));
  EXPECT_EQ(late_calls, 0);
  com->ComInit();
  ASSERT_TRUE(pty.Write("two"));
  ASSERT_TRUE(ServeUntil([&] { return late_calls == 1; }));
  EXPECT_EQ(Joined(), "one");
}

TEST_F(Packets, FaultyHandlerIsShownAndReadingGoesOn) {
  const int shown = Application->ShownMessageCount();
  com->OnPacketReceived = [&](TObject*, std::string& buffer) {
    packets.push_back(buffer);
    if (buffer == "bad") throw Exception("handler failed");
  };
  com->ComInit();
  ASSERT_TRUE(com->Connected());
  ASSERT_TRUE(pty.Write("bad"));
  ASSERT_TRUE(ServeUntil([&] { return packets.size() == 1; }));
  EXPECT_EQ(Application->ShownMessageCount(), shown + 1);
  ASSERT_TRUE(pty.Write("good"));
  ASSERT_TRUE(ServeUntil([&] { return packets.size() == 2; }));
  EXPECT_EQ(packets[1], "good");
  EXPECT_TRUE(com->Connected());
}

// The device is gone: the port closes by itself, once, and says so once; sends then follow the
// closed-port rule instead of writing to a dead descriptor.
TEST_F(Packets, OtherEndClosingMidReadClosesThePortAndItCanBeOpenedAgain) {
  const int shown = Application->ShownMessageCount();
  std::string last_shown;
  Application->OnShowMessage = [&](const std::string& text) { last_shown = text; };
  int lost = 0;
  com->OnPortLost = [&](TObject* sender) {
    EXPECT_EQ(sender, com.get());
    EXPECT_FALSE(com->PortOpen()) << "told before the port was closed";
    ++lost;
  };
  OpenCollecting();
  pty.CloseMaster();  // the reader is waiting in its read
  ASSERT_TRUE(ServeUntil([&] { return Application->ShownMessageCount() > shown; }));
  ServeFor(50ms);
  Application->OnShowMessage = nullptr;
  EXPECT_EQ(Application->ShownMessageCount(), shown + 1) << "reported once";
  EXPECT_EQ(last_shown, "Read Error: 5.");
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(com->Status(), "Read Error: 5");
  EXPECT_FALSE(com->Connected());
  EXPECT_FALSE(com->PortOpen());
  EXPECT_NO_THROW(com->SetBaud(9600)) << "closed: the settings can change again";
  EXPECT_NO_THROW(com->ComSend(":WFCBB99"));
  EXPECT_EQ(com->Status(), "Read Error: 5") << "the reason of the loss survives a send";
  EXPECT_EQ(com->State(), TPortState::Lost);
  EXPECT_EQ(Application->ShownMessageCount(), shown + 1) << "no message per send";
  com->ComClose();

  PtyFarEnd fresh;
  com->SetDevice(fresh.Path());
  com->ComInit();
  ASSERT_TRUE(com->Connected()) << com->Status();
  ASSERT_TRUE(fresh.Write("back"));
  ASSERT_TRUE(ServeUntil([&] { return Joined() == "back"; })) << Joined();
  com->ComClose();
}

// A handler that ends its own port (closing it, or sending to a device that is gone) runs inside
// the reader's hand-over: the close cannot wait for the reader, which waits for the handler.
TEST_F(Packets, HandlerThatEndsItsOwnPortReturns) {
  struct {
    const char* name;
    bool device_gone;  // the far end goes first and the handler's send finds it gone
    const char* status;
  } const cases[] = {
      {"ComClose", false, ""},
      {"a send to a vanished device", true, "Send Error: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyFarEnd line;
    com->SetDevice(line.Path());
    int calls = 0, lost = 0;
    bool returned = false;
    com->OnPortLost = [&](TObject*) { ++lost; };
    com->OnPacketReceived = [&](TObject*, std::string&) {
      ++calls;
      HangGuard guard("a handler ending its own port");
      if (c.device_gone) {
        line.CloseMaster();
        line.ReleaseSlave();
        returned = true;  // the send throws: shown by the reader, as every handler's failure
        com->ComSend(":WFCBB99");
      } else {
        com->ComClose();
        returned = true;
      }
    };
    const int shown = Application->ShownMessageCount();
    com->ComInit();
    ASSERT_TRUE(com->PortOpen()) << com->Status();
    ASSERT_TRUE(line.Write("x"));
    ASSERT_TRUE(ServeUntil([&] { return returned; }));
    ASSERT_TRUE(ServeUntil([&] { return TThread::RunningCount() == 0; })) << "the reader goes on";
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(com->PortOpen());
    EXPECT_EQ(com->Status(), c.status);
    EXPECT_EQ(lost, c.device_gone ? 1 : 0);
    EXPECT_EQ(Application->ShownMessageCount(), shown + (c.device_gone ? 1 : 0));
    com->OnPacketReceived = nullptr;
    com->OnPortLost = nullptr;
  }
}

// True once a hand-over waits for the main thread.
bool HandOverWaiting(std::chrono::milliseconds within) {
  pollfd p{TThread::SynchronizeEventFd(), POLLIN, 0};
  return poll(&p, 1, static_cast<int>(within.count())) == 1;
}

TEST_F(Packets, ComCloseWhileAPacketWaitsForTheMainThreadDropsIt) {
  std::atomic<int> delivered{0};
  com->OnPacketReceived = [&](TObject*, std::string&) { ++delivered; };
  com->SetTimeout(0);  // 1 ms interval: packets are handed over at once
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    com->ComInit();
    ASSERT_TRUE(com->Connected()) << com->Status();
    ASSERT_TRUE(pty.Write("x"));
    // Mostly close with the hand-over waiting; every third time race the read instead.
    if (i % 3 != 0) {
      ASSERT_TRUE(HandOverWaiting(5000ms));
    }
    com->ComClose();
    EXPECT_EQ(delivered.load(), 0);
    TThread::CheckSynchronize(0);
    EXPECT_EQ(delivered.load(), 0) << "a packet came after ComClose";
  }
}

}  // namespace
