// The component's settings, opening and closing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "com_fixture.h"
#include "platform/exception.h"
#include "serial/comthread.h"

namespace {

// Runs the action and returns the text of the Exception it throws. Another exception type is not
// caught here and fails the test by escaping; when nothing is thrown, the fixed text in brackets
// makes the mismatch readable in the failure output.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing thrown)";
}

TEST(ComSettings, DefaultsAndAClosedStart) {
  TComThread com(nullptr);
  EXPECT_EQ(com.BufSize(), 128u);
  EXPECT_EQ(com.Baud(), 19200u);
  EXPECT_EQ(com.DataBits(), 8u);
  EXPECT_EQ(com.Parity(), none);
  EXPECT_EQ(com.StopBits(), s1);
  EXPECT_EQ(com.Port(), 1u);
  EXPECT_EQ(com.PacketSize(), 80u);
  EXPECT_EQ(com.Timeout(), 100u);
  EXPECT_FALSE(com.Connected());
  // No failure has been recorded yet, so the status text is empty rather than "Com not
  // initialized."
  EXPECT_EQ(com.Status(), "");
  com.ComClose();  // never opened: nothing happens
  com.ComClose();
}

// The first two figures are the timeout divided by 10 in whole numbers, plus 1; the third is the
// timeout itself. So 9 gives 9 / 10 + 1 = 1, 10 gives 2 and 100 gives 11. The rows 9 and 10 sit on
// either side of a rounding step, and 0 shows that the first two never fall to 0.
TEST(ComSettings, TimeoutGivesTheReadTimeouts) {
  struct {
    std::uint32_t timeout;
    serial::ReadTimeouts expected;
  } const cases[] = {{0, {1, 1, 0}}, {9, {1, 1, 9}}, {10, {2, 2, 10}}, {100, {11, 11, 100}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    EXPECT_EQ(ComReadTimeouts(c.timeout), c.expected);
  }
}

// The rule is checked from both sides: asking for 1.5 stop bits without 5 data bits, and leaving 5
// data bits while 1.5 stop bits are set.
TEST(ComSettings, OneAndAHalfStopBitsOnlyWithFiveDataBits) {
  TComThread com(nullptr);
  const std::string combination =
      "1.5 Stop Bits with 6,7, or 8 Data Bits is an invalid combination";
  EXPECT_EQ(MessageOf([&] { com.SetStopBits(s1_5); }), combination);
  // A refused setter leaves the old value in place.
  EXPECT_EQ(com.StopBits(), s1);
  // Five data bits have to be set first, or the next call would be refused like the one above.
  com.SetDataBits(5);
  com.SetStopBits(s1_5);
  EXPECT_EQ(MessageOf([&] { com.SetDataBits(6); }), combination);
  EXPECT_EQ(com.DataBits(), 5u);
  // Without 1.5 stop bits any number goes to the setter; the port takes its low 8 bits.
  com.SetStopBits(s1);
  // The setter accepts 9, but its low 8 bits are still 9, which the port cannot use: the
  // failed-open test below expects ComInit to end in "SetCommState Failed." for it.
  com.SetDataBits(9);
  EXPECT_EQ(com.DataBits(), 9u);
}

// The device number is the port number less one, so port 12 gives ttyS11. Port 0 has no such
// device and yields the name COM0.
TEST(ComSettings, DeviceNameFollowsPortUnlessADeviceIsSet) {
  TComThread com(nullptr);
  struct {
    std::uint32_t port;
    const char* device;
  } const cases[] = {{1, "/dev/ttyS0"}, {2, "/dev/ttyS1"}, {12, "/dev/ttyS11"}, {0, "COM0"}};
  for (const auto& c : cases) {
    com.SetPort(c.port);
    EXPECT_EQ(com.DeviceName(), c.device);
  }
  // A device set by name wins over the port number, which stays at 0 from the last row of the
  // loop.
  com.SetDevice("/dev/ttyUSB0");
  EXPECT_EQ(com.DeviceName(), "/dev/ttyUSB0");
  TComThread other(nullptr);
  EXPECT_EQ(other.DeviceName(), "/dev/ttyS0") << "one component's device is not another's";
  // An empty name removes the override, so the name comes from port 0 again.
  com.SetDevice("");
  EXPECT_EQ(com.DeviceName(), "COM0");
}

// ---- On a pseudo-terminal.

using ComOpen = ComFixture;

TEST_F(ComOpen, SettingsReachTheTtyInRawMode) {
  struct {
    std::uint32_t baud;
    std::uint32_t data_bits;
    TParity parity;
    TStopBits stop_bits;
    speed_t speed;
    bool two_stop_bits;  // CSTOPB: 2, or 1.5 at 5 data bits
    // PARODD: a pseudo-terminal drops PARENB but keeps PARODD, so odd against even shows there.
    bool odd_parity_bit;
  } const cases[] = {
      {4800, 8, even, s1, B4800, false, false},
      {115200, 8, none, s2, B115200, true, false},
      {9600, 5, odd, s1_5, B9600, true, true},
      {1200, 264, mark, s1, B1200, false, true},  // 264 has low 8 bits 8
      {2400, 7, space, s1, B2400, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    com->SetBaud(c.baud);
    // One stop bit comes first because the 5-bit row leaves 1.5 behind, and the next row's
    // SetDataBits(264) would then be refused. The row's own stop bits come last, since 1.5 is
    // accepted only once the 5 data bits are in place.
    com->SetStopBits(s1);
    com->SetDataBits(c.data_bits);
    com->SetParity(c.parity);
    com->SetStopBits(c.stop_bits);
    com->ComInit();
    ASSERT_TRUE(com->Connected()) << com->Status();
    // The fixture's own slave descriptor refers to the same tty, so it shows the settings the
    // component applied.
    const termios t = pty.SlaveTermios();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd_parity_bit);
    // Input must not wait for a whole line, be echoed back or raise signals from control
    // characters.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // With output processing on, the tty could rewrite bytes on their way out, such as a newline
    // into CR and newline.
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // A received CR must not turn into a newline, and the eighth bit must not be stripped.
    EXPECT_EQ(t.c_iflag & (ICRNL | ISTRIP), 0u);
    // The setters refuse on an open port, so the next row needs it closed.
    com->ComClose();
  }
}

// Software flow control goes off whatever the port had (a fresh Linux tty has IXON on);
// hardware flow control stays as the port had it.
TEST_F(ComOpen, SoftwareFlowControlGoesOffHardwareStaysAsThePortHadIt) {
  for (const bool xon_xoff : {true, false}) {
    for (const bool rts_cts : {true, false}) {
      SCOPED_TRACE(std::string(xon_xoff ? "IXON IXOFF IXANY" : "no XON/XOFF") +
                   (rts_cts ? ", CRTSCTS" : ", no CRTSCTS"));
      // Starts from the current settings so that only the flow control flags differ between
      // rounds.
      termios before = pty.SlaveTermios();
      if (xon_xoff)
        before.c_iflag |= IXON | IXOFF | IXANY;
      else
        before.c_iflag &= ~(IXON | IXOFF | IXANY);
      if (rts_cts)
        before.c_cflag |= CRTSCTS;
      else
        before.c_cflag &= ~CRTSCTS;
      pty.SetSlaveTermios(before);
      // Confirms the starting state first; otherwise a tty that dropped the flag would look like a
      // component that cleared it.
      ASSERT_EQ((pty.SlaveTermios().c_cflag & CRTSCTS) != 0, rts_cts) << "the tty kept no CRTSCTS";
      com->ComInit();
      ASSERT_TRUE(com->Connected()) << com->Status();
      const termios after = pty.SlaveTermios();
      EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY), 0u);
      EXPECT_EQ((after.c_cflag & CRTSCTS) != 0, rts_cts);
      com->ComClose();
    }
  }
}

TEST_F(ComOpen, EverySetterRefusesWhileOpenAndAcceptsAfterClose) {
  struct Setter {
    const char* message;
    std::function<void(TComThread&)> set;
    // Tells whether the new value is in place. Each row's value must differ from the one the
    // component holds at the start, or the check on the open port would fail.
    std::function<bool(const TComThread&)> changed;
  };
  const Setter setters[] = {
      {"Buffer can only be resized before ComInit()!", [](TComThread& c) { c.SetBufSize(256); },
       [](const TComThread& c) { return c.BufSize() == 256; }},
      {"Baud rate can only be set before ComInit()!", [](TComThread& c) { c.SetBaud(9600); },
       [](const TComThread& c) { return c.Baud() == 9600; }},
      {"Data bits can only be set before ComInit()!", [](TComThread& c) { c.SetDataBits(7); },
       [](const TComThread& c) { return c.DataBits() == 7; }},
      {"Parity can only be set before ComInit()!", [](TComThread& c) { c.SetParity(odd); },
       [](const TComThread& c) { return c.Parity() == odd; }},
      {"Stop bits can only be set before ComInit()!", [](TComThread& c) { c.SetStopBits(s2); },
       [](const TComThread& c) { return c.StopBits() == s2; }},
      {"Port can only be set before ComInit()!", [](TComThread& c) { c.SetPort(3); },
       [](const TComThread& c) { return c.Port() == 3; }},
      {"Packet Size can only be set before ComInit()!", [](TComThread& c) { c.SetPacketSize(16); },
       [](const TComThread& c) { return c.PacketSize() == 16; }},
      {"Timeout can only be set before ComInit()!", [](TComThread& c) { c.SetTimeout(50); },
       [](const TComThread& c) { return c.Timeout() == 50; }},
  };
  com->ComInit();
  ASSERT_TRUE(com->Connected()) << com->Status();
  for (const auto& setter : setters) {
    EXPECT_EQ(MessageOf([&] { setter.set(*com); }), setter.message);
    EXPECT_FALSE(setter.changed(*com)) << setter.message;
  }
  com->ComClose();
  for (const auto& setter : setters) {
    setter.set(*com);
    EXPECT_TRUE(setter.changed(*com)) << setter.message;
  }
}

// With 1.5 stop bits on an open port, 8 data bits break both rules and the combination message is
// the one thrown. 5 data bits break only the second rule, so the open-port message appears.
TEST_F(ComOpen, OneAndAHalfMessageWinsOverTheOpenPort) {
  com->SetDataBits(5);
  com->SetStopBits(s1_5);
  com->ComInit();
  ASSERT_TRUE(com->Connected()) << com->Status();
  EXPECT_EQ(MessageOf([&] { com->SetDataBits(8); }),
            "1.5 Stop Bits with 6,7, or 8 Data Bits is an invalid combination");
  EXPECT_EQ(MessageOf([&] { com->SetDataBits(5); }), "Data bits can only be set before ComInit()!");
}

// Each row spoils one setting, expects the open to fail with its own status, then mends the
// setting and opens again. All rows share one component, so a mend has to undo its spoil
// completely.
TEST_F(ComOpen, FailedOpenRecordsItsStepClosesThePortAndALaterOpenWorks) {
  struct Case {
    const char* name;
    std::function<void(TComThread&)> spoil;
    std::function<void(TComThread&)> mend;
    const char* status;
  };
  const std::string good = pty.Path();
  // Declared outside the table because one row's spoil fills it and the same row's mend empties
  // it, which releases the line.
  std::unique_ptr<TComThread> holder;  // a second station holding the line
  const Case cases[] = {
      {"missing device", [](TComThread& c) { c.SetDevice("/dev/no-such-serial-device"); },
       [&](TComThread& c) { c.SetDevice(good); }, "Comport Unavailable. No such file or directory"},
      {"COM0 has no device",
       [](TComThread& c) {
         // The device name must go first, as it would otherwise hide port 0.
         c.SetDevice("");
         c.SetPort(0);
       },
       [&](TComThread& c) {
         c.SetPort(1);
         c.SetDevice(good);
       },
       "Comport Unavailable."},
      {"line in use by another component",
       [&](TComThread&) {
         holder = std::make_unique<TComThread>(nullptr);
         holder->SetDevice(good);
         holder->ComInit();
         // A failed ASSERT inside a lambda returns only from the lambda, so the row would still
         // run on to its own checks.
         ASSERT_TRUE(holder->Connected());
       },
       // EBUSY from the exclusive flag, or (for root, whom it does not stop) the lock.
       [&](TComThread&) { holder.reset(); }, "Comport Unavailable. *holds the line)"},
      {"no tty", [](TComThread& c) { c.SetDevice("/dev/null"); },
       [&](TComThread& c) { c.SetDevice(good); }, "GetCommState Failed."},
      {"nine data bits", [](TComThread& c) { c.SetDataBits(9); },
       [](TComThread& c) { c.SetDataBits(8); }, "SetCommState Failed."},
      {"baud 0", [](TComThread& c) { c.SetBaud(0); }, [](TComThread& c) { c.SetBaud(4800); },
       "SetCommState Failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(*com);
    com->ComInit();
    EXPECT_FALSE(com->Connected());
    const std::string_view status = c.status;
    // A star in the expected status stands for any text: what precedes it must begin the message
    // and what follows must end it. A status without a star has to match exactly.
    const auto star = status.find('*');
    if (star == std::string_view::npos) {
      EXPECT_EQ(com->Status(), c.status);
    } else {
      EXPECT_TRUE(com->Status().starts_with(status.substr(0, star)) &&
                  com->Status().ends_with(status.substr(star + 1)))
          << com->Status();
    }
    // No reader: the setters take values, a send only records the closed port.
    com->SetTimeout(100);
    // This send also replaces the open's failure text, which is why the status after the mended
    // open is the send's message.
    com->ComSend(":WFCBB99");
    EXPECT_EQ(com->Status(), "Com not initialized.");
    c.mend(*com);
    com->ComInit();
    EXPECT_TRUE(com->Connected()) << com->Status();
    // A successful open leaves the older message where it was.
    EXPECT_EQ(com->Status(), "Com not initialized.");
    com->ComClose();
  }
}

TEST_F(ComOpen, ComInitOnAnOpenPortReopensWithTheCurrentSettings) {
  OpenCollecting();
  com->ComInit();  // closes, then opens again
  ASSERT_TRUE(com->Connected()) << com->Status();
  // The refusal shows that the port really is open after the second ComInit.
  EXPECT_THROW(com->SetBaud(9600), Exception);
  // Bytes written after the reopening must still reach the packet collector, so receiving has to
  // work again and not just the open state.
  ASSERT_TRUE(pty.Write("again"));
  ASSERT_TRUE(ServeUntil([&] { return Joined() == "again"; })) << Joined();
}

}  // namespace
