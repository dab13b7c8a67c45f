#pragma once
// TComThread: one serial port with its stored line settings, a reader thread (TComport) that
// hands what arrives to OnPacketReceived in packets, and ComSend for writing.
//
// Opening never throws: a port that cannot be had leaves its message in Status() and Connected()
// false. Writing throws Exception ("Send Timeout", "Send Error: <errno>"). While the port is open
// every setter refuses a new value.
//
// A read or write error that means the device is gone (unplugged, the far end closed) closes the
// port, as the terminal examples of serial libraries do on a resource error, and fires
// OnPortLost: writing to a dead descriptor again helps nobody. Opening anew is ComInit's job.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/component.h"
#include "platform/thread.h"
#include "serial/posix_port.h"
#include "serial/pulse_writer.h"

enum TParity : std::uint8_t { none, odd, even, mark, space };
enum TStopBits : std::uint8_t { s1, s1_5, s2 };

// When a pulse's command and its stop were written whole (PulseWriter::Result), on the steady
// clock: the stop is never before the command plus the pulse length asked, unless a signal cut
// the pulse short (then Overrun is zero); Overrun is how much later it was.
struct TPulseWritten {
  std::chrono::steady_clock::time_point Command;
  std::chrono::steady_clock::time_point Stop;
  std::chrono::steady_clock::duration Overrun{};
};

// Sender is the reader thread that read the packet; buffer is the packet.
using TPacketEvent = std::function<void(TObject* Sender, std::string& buffer)>;

class TComport;
class TComThread;

// The port's one state: Connected(), PortOpen() and the setters all read it.
enum class TPortState : std::uint8_t {
  Closed,  // never opened, closed by ComClose, or the open failed (Status says why)
  Open,    // open, with a reader on it
  Lost,    // closed because the device went away; Status keeps the reason through later sends
};

// What the component and its reader share while the port is open: the event that wakes a read
// in progress, and the reader's end. It outlives both the reader, which frees itself, and the
// report of a read error that is still on its way to the main thread.
struct TOverlapped {
  serial::WakeEvent Event;
  std::mutex Lock;
  TComport* Reader = nullptr;   // guarded by Lock; cleared by the reader as it is destroyed
  TThread::Waiter ReaderEnd;    // set before the reader runs
  std::string ReadError;        // guarded by Lock; the message that ended the reader
  bool ReadDeviceGone = false;  // guarded by Lock; the error that ended it means the device is gone
  bool ReadErrorTaken = false;  // main thread only
  TComThread* Owner = nullptr;  // main thread only; null once the port was closed
};

// Read-time-outs for a Timeout in milliseconds: interval and multiplier Timeout / 10 + 1, the
// constant Timeout.
serial::ReadTimeouts ComReadTimeouts(std::uint32_t timeout);

class TComport final : public TThread {
 public:
  // Starts reading before it returns. Frees itself when its run ends.
  TComport(serial::PosixPort* port, std::uint32_t readSize,
           std::shared_ptr<TOverlapped> readOverlapped, TPacketEvent handler);
  ~TComport() override;

 protected:
  void Execute() override;

 private:
  void ReadPackets();
  void DeliverPacket();  // main thread

  std::string FPacket;
  TPacketEvent FHandler;
  std::unique_ptr<char[]> FReadBuffer;
  std::uint32_t FReadSize;
  serial::PosixPort* FPortHandle;  // not owned
  std::shared_ptr<TOverlapped> FReadOverlapped;
};

class TComThread : public TComponent {
 public:
  explicit TComThread(TComponent* AOwner);
  ~TComThread() override;

  void ComInit();
  void ComClose();
  void ComSend(const std::string& s);
  // A lens pulse: `command`, `pulse_length` timed on a pulse thread, then `stop`. True when both
  // went out; false, recorded as ComSend records it, when the port is closed. A failed write
  // throws as ComSend does, and a failed command sends no stop.
  bool ComSendPulse(const std::string& command, const std::string& stop,
                    std::chrono::milliseconds pulse_length);
  // The times of the last ComSendPulse, when it was written whole; none after any other end.
  const std::optional<TPulseWritten>& LastPulseWritten() const { return FLastPulse; }

  virtual void SetBufSize(std::uint32_t value);
  virtual void SetBaud(std::uint32_t value);
  virtual void SetDataBits(std::uint32_t value);
  virtual void SetParity(TParity value);
  virtual void SetStopBits(TStopBits value);
  virtual void SetPort(std::uint32_t value);
  virtual void SetPacketSize(std::uint32_t value);
  virtual void SetTimeout(std::uint32_t value);

  std::uint32_t BufSize() const { return FBufSize; }
  std::uint32_t Baud() const { return FBaud; }
  std::uint32_t DataBits() const { return FDataBits; }
  TParity Parity() const { return FParity; }
  TStopBits StopBits() const { return FStopBits; }
  std::uint32_t Port() const { return FPort; }
  std::uint32_t PacketSize() const { return FPacketSize; }
  std::uint32_t Timeout() const { return FTimeout; }

  TPortState State() const { return FState; }
  bool Connected() const { return FState == TPortState::Open; }
  bool PortOpen() const { return FState == TPortState::Open; }
  // The last failed open's message, the reason the port was lost, a read error, or
  // "Com not initialized." after a send found the port closed (not lost). A successful open
  // leaves it as it was.
  const std::string& Status() const { return FStatus; }
  // The device for the current Port: COM<n> is /dev/ttyS<n-1>, or the device set in its place.
  std::string DeviceName() const;
  // Names the device to open in place of the stored port (a USB adapter, a pseudo-terminal);
  // an empty path goes back to the mapping of Port.
  void SetDevice(const std::string& path);

  TPacketEvent OnPacketReceived;
  // Run on the main thread after the component closed its port because the device went away.
  TNotifyEvent OnPortLost;

 private:
  friend class TComport;  // hands a read error over
  // The open port with the stored settings applied; null, with the reason in Status, when the
  // port cannot be had.
  std::unique_ptr<serial::PosixPort> OpenPort();
  std::unique_ptr<serial::PosixPort> FailOpen(std::string message);
  void TakeReadError();
  void ReaderFailed();  // main thread: the reader ended on an error
  void ClosePortLost(const std::string& reason);
  // What a send's result means: nothing when it went out; otherwise the port is purged or
  // closed as the failure asks, and the failure is thrown.
  void CheckSent(const serial::WriteResult& result);

  TPortState FState = TPortState::Closed;
  std::string FStatus;
  std::unique_ptr<serial::PosixPort> FPortHandle;  // set while the port is open
  std::shared_ptr<TOverlapped> FReadOverlapped;
  std::unique_ptr<serial::PulseWriter> FPulseWriter;  // made at the first pulse
  std::optional<TPulseWritten> FLastPulse;
  std::uint32_t FBufSize;
  std::uint32_t FBaud;
  std::uint32_t FDataBits;
  TParity FParity;
  TStopBits FStopBits;
  std::uint32_t FPort;
  std::string FDevice;  // in place of the stored port's device, when set
  std::uint32_t FPacketSize;
  std::uint32_t FTimeout;
};
