#include "serial/comthread.h"

#include <cstring>
#include <optional>

#include "platform/application.h"
#include "platform/exception.h"
#include "platform/fatal_signals.h"

namespace {

// The enumerations carry the numbers of the Windows device control block; a number outside
// them is refused by the port, as a driver would refuse it.
std::optional<serial::Parity> PortParity(TParity parity) {
  switch (parity) {
    case none:
      return serial::Parity::kNone;
    case odd:
      return serial::Parity::kOdd;
    case even:
      return serial::Parity::kEven;
    case mark:
      return serial::Parity::kMark;
    case space:
      return serial::Parity::kSpace;
  }
  return std::nullopt;
}

std::optional<serial::StopBits> PortStopBits(TStopBits stop_bits) {
  switch (stop_bits) {
    case s1:
      return serial::StopBits::kOne;
    case s1_5:
      return serial::StopBits::kOneAndHalf;
    case s2:
      return serial::StopBits::kTwo;
  }
  return std::nullopt;
}

const char kStopBitsCombination[] =
    "1.5 Stop Bits with 6,7, or 8 Data Bits is an invalid combination";

}  // namespace

serial::ReadTimeouts ComReadTimeouts(std::uint32_t timeout) {
  return serial::ReadTimeouts{timeout / 10 + 1, timeout / 10 + 1, timeout};
}

// ---- TComport

TComport::TComport(serial::PosixPort* port, std::uint32_t readSize,
                   std::shared_ptr<TOverlapped> readOverlapped, TPacketEvent handler)
    : FHandler(std::move(handler)),
      FReadBuffer(std::make_unique_for_overwrite<char[]>(std::size_t{readSize} + 1)),
      FReadSize(readSize),
      FPortHandle(port),
      FReadOverlapped(std::move(readOverlapped)) {
  {
    // Before it runs: it may end, and free itself, before this constructor returns.
    std::lock_guard<std::mutex> guard(FReadOverlapped->Lock);
    FReadOverlapped->Reader = this;
    FReadOverlapped->ReaderEnd = GetWaiter();
  }
  SetFreeOnTerminate(true);
  Resume();
}

TComport::~TComport() {
  std::lock_guard<std::mutex> guard(FReadOverlapped->Lock);
  FReadOverlapped->Reader = nullptr;
}

void TComport::Execute() {
  try {
    while (!Terminated()) ReadPackets();
  } catch (const Exception& e) {
    bool gone = false;
    {
      std::lock_guard<std::mutex> guard(FReadOverlapped->Lock);
      FReadOverlapped->ReadError = e.Message();
      gone = FReadOverlapped->ReadDeviceGone;
    }
    // The component records the error first. A device that is gone is the component's to close
    // and to tell of, once: a send may have met the loss first and told of it already. Any
    // other error is shown by the platform.
    std::shared_ptr<TOverlapped> record = FReadOverlapped;
    QueueOnMain([record] {
      if (record->Owner) record->Owner->ReaderFailed();
    });
    if (!gone) throw;
  }
}

void TComport::ReadPackets() {
  while (!Terminated()) {
    const serial::ReadResult read =
        FPortHandle->Read(FReadBuffer.get(), FReadSize, FReadOverlapped->Event.fd());
    // Bytes of a read that ended as the port was being closed are dropped.
    if (read.woken || Terminated()) continue;
    if (read.error) {
      if (serial::DeviceGone(read.error)) {
        std::lock_guard<std::mutex> guard(FReadOverlapped->Lock);
        FReadOverlapped->ReadDeviceGone = true;
      }
      throw Exception("Read Error: " + std::to_string(read.error.code));
    }
    if (read.count == 0) continue;
    // The packet is the buffer read as a C string, as the classic handlers took it: a zero byte
    // ends it, and the spare byte at the end makes sure one is there.
    FReadBuffer[read.count] = '\0';
    FPacket.assign(FReadBuffer.get(), strnlen(FReadBuffer.get(), read.count));
    Synchronize([this] { DeliverPacket(); });
    FPacket.clear();
  }
}

void TComport::DeliverPacket() {
  if (!FHandler) return;
  // A faulty handler is shown to the user; the port goes on reading.
  GuardedCall(this, [this] { FHandler(this, FPacket); });
}

// ---- TComThread

TComThread::TComThread(TComponent* AOwner)
    : TComponent(AOwner),
      FBufSize(128),
      FBaud(19200),
      FDataBits(8),
      FParity(none),
      FStopBits(s1),
      FPort(1),
      FPacketSize(80),
      FTimeout(100) {
  FStatus.clear();
  SetBufSize(128);
  SetBaud(19200);
  SetDataBits(8);
  SetParity(none);
  SetStopBits(s1);
  SetPort(1);
  SetPacketSize(80);
  SetTimeout(100);
}

TComThread::~TComThread() {
  ComClose();
}

void TComThread::SetBufSize(std::uint32_t value) {
  if (PortOpen()) throw Exception("Buffer can only be resized before ComInit()!");
  FBufSize = value;
}

void TComThread::SetBaud(std::uint32_t value) {
  if (PortOpen()) throw Exception("Baud rate can only be set before ComInit()!");
  FBaud = value;
}

void TComThread::SetDataBits(std::uint32_t value) {
  if (value > 5 && FStopBits == s1_5) throw Exception(kStopBitsCombination);
  if (PortOpen()) throw Exception("Data bits can only be set before ComInit()!");
  FDataBits = value;
}

void TComThread::SetParity(TParity value) {
  if (PortOpen()) throw Exception("Parity can only be set before ComInit()!");
  FParity = value;
}

void TComThread::SetStopBits(TStopBits value) {
  if (value == s1_5 && FDataBits > 5) throw Exception(kStopBitsCombination);
  if (PortOpen()) throw Exception("Stop bits can only be set before ComInit()!");
  FStopBits = value;
}

void TComThread::SetPort(std::uint32_t value) {
  if (PortOpen()) throw Exception("Port can only be set before ComInit()!");
  FPort = value;
}

void TComThread::SetPacketSize(std::uint32_t value) {
  if (PortOpen()) throw Exception("Packet Size can only be set before ComInit()!");
  FPacketSize = value;
}

void TComThread::SetTimeout(std::uint32_t value) {
  if (PortOpen()) throw Exception("Timeout can only be set before ComInit()!");
  FTimeout = value;
}

std::string TComThread::DeviceName() const {
  if (!FDevice.empty()) return FDevice;
  if (FPort == 0) return "COM0";
  return "/dev/ttyS" + std::to_string(FPort - 1);
}

void TComThread::SetDevice(const std::string& path) {
  if (PortOpen()) throw Exception("Device can only be set before ComInit()!");
  FDevice = path;
}

void TComThread::ComInit() {
  ComClose();
  std::unique_ptr<serial::PosixPort> port = OpenPort();
  if (!port) return;  // a failed open keeps no record and no event
  auto overlapped = std::make_shared<TOverlapped>();
  overlapped->Owner = this;
  // A reader that cannot start (no memory for its buffer, no thread) throws: the port closes on
  // the way out and nothing is recorded as open. It frees itself; the record knows it.
  new TComport(port.get(), FPacketSize, overlapped, OnPacketReceived);
  // A fatal signal can still send the port its last words (a zoom stop) while it is open.
  fatal_signal::SetDescriptor(port->Descriptor());
  FPortHandle = std::move(port);
  FReadOverlapped = std::move(overlapped);
  FState = TPortState::Open;
}

std::unique_ptr<serial::PosixPort> TComThread::FailOpen(std::string message) {
  FStatus = std::move(message);
  FState = TPortState::Closed;
  return nullptr;
}

std::unique_ptr<serial::PosixPort> TComThread::OpenPort() {
  const std::string device = DeviceName();
  if (device == "COM0") return FailOpen("Comport Unavailable.");

  auto port = std::make_unique<serial::PosixPort>();
  if (const serial::PortError error = port->Open(device))
    return FailOpen("Comport Unavailable. " + serial::OpenFailureReason(error));

  serial::LineSettings line;
  if (port->GetLineSettings(&line)) return FailOpen("GetCommState Failed.");
  const std::optional<serial::Parity> parity = PortParity(FParity);
  const std::optional<serial::StopBits> stop_bits = PortStopBits(FStopBits);
  line.baud = FBaud;
  line.data_bits = FDataBits & 0xFF;
  if (!parity || !stop_bits) return FailOpen("SetCommState Failed.");
  line.parity = *parity;
  line.stop_bits = *stop_bits;
  if (port->SetLineSettings(line)) return FailOpen("SetCommState Failed.");

  // The time-outs live in the port object, so reading and writing them cannot fail. The
  // kernel's tty queues have a fixed size: BufSize has nothing to resize.
  port->SetReadTimeouts(ComReadTimeouts(FTimeout));
  return port;
}

void TComThread::ComClose() {
  if (FState == TPortState::Open) {
    TThread::Waiter reader_end;
    {
      // The lock keeps the reader from being destroyed under these calls.
      std::lock_guard<std::mutex> guard(FReadOverlapped->Lock);
      reader_end = FReadOverlapped->ReaderEnd;
      if (TComport* reader = FReadOverlapped->Reader) {
        reader->Terminate();
        // A packet waiting for the main thread is dropped, and so is any later one.
        reader->ReleaseSynchronize();
      }
    }
    FReadOverlapped->Event.Signal();
    // Returns at once when called from the reader's own hand-over (a packet handler that closes
    // the port): the reader is terminated and released, and ends once its handler returns.
    reader_end.Wait();
    FState = TPortState::Closed;
    TakeReadError();
  }
  if (FPortHandle) fatal_signal::ForgetDescriptor(FPortHandle->Descriptor());
  FPortHandle.reset();
  if (FReadOverlapped) {
    FReadOverlapped->Owner = nullptr;
    FReadOverlapped.reset();
  }
}

void TComThread::TakeReadError() {
  if (!FReadOverlapped || FReadOverlapped->ReadErrorTaken) return;
  std::string error;
  {
    std::lock_guard<std::mutex> guard(FReadOverlapped->Lock);
    error = FReadOverlapped->ReadError;
  }
  if (error.empty()) return;
  FReadOverlapped->ReadErrorTaken = true;
  // The port stays as it is: open for writing until closed, unless the error means the device is
  // gone (ReaderFailed).
  FStatus = error;
}

void TComThread::ReaderFailed() {
  TakeReadError();
  bool gone = false;
  if (FReadOverlapped) {
    std::lock_guard<std::mutex> guard(FReadOverlapped->Lock);
    gone = FReadOverlapped->ReadDeviceGone;
  }
  if (!gone) return;
  const Exception error(FStatus);
  ClosePortLost(FStatus);
  if (Application) Application->ShowException(error);
}

void TComThread::ClosePortLost(const std::string& reason) {
  ComClose();
  FState = TPortState::Lost;
  FStatus = reason;
  if (OnPortLost) OnPortLost(this);
}

namespace {
// 3 ms per byte whatever the baud: a byte of the lens controller's 4800 baud with parity takes
// 2.3 ms on the wire. The main thread waits at most that long (24 ms for a command); a slower
// line, or one held by flow control, gives "Send Timeout" instead of a frozen window.
constexpr std::chrono::milliseconds kPerByte{3};
}  // namespace

void TComThread::ComSend(const std::string& s) {
  if (FState != TPortState::Open) {
    // A lost port keeps the reason it was lost for: that is what the operator needs to know.
    if (FState != TPortState::Lost) FStatus = "Com not initialized.";
    return;
  }
  CheckSent(FPortHandle->Write(s.data(), s.size(), kPerByte * static_cast<int>(s.size())));
}

bool TComThread::ComSendPulse(const std::string& command, const std::string& stop,
                              std::chrono::milliseconds pulse_length) {
  FLastPulse.reset();
  if (!PortOpen()) {
    ComSend(command);  // the closed-port rule: recorded, not thrown
    return false;
  }
  if (!FPulseWriter) FPulseWriter = std::make_unique<serial::PulseWriter>();
  const serial::PulseWriter::Result result =
      FPulseWriter->Pulse(*FPortHandle, command, stop, pulse_length, kPerByte);
  CheckSent(result.command);
  if (result.stop) CheckSent(*result.stop);
  FLastPulse = TPulseWritten{result.command_left, result.stop_left, result.overrun};
  return true;
}

void TComThread::CheckSent(const serial::WriteResult& result) {
  switch (result.status) {
    case serial::WriteStatus::kDone:
      return;
    case serial::WriteStatus::kTimedOut:
      // What is still queued or held must not go out later, out of step with the next command.
      FPortHandle->PurgeOutput();
      throw Exception("Send Timeout");
    case serial::WriteStatus::kRefused:
    case serial::WriteStatus::kFailed: {
      const std::string message = "Send Error: " + std::to_string(result.error.code);
      if (serial::DeviceGone(result.error)) {
        // This error is shown once; later sends find the port lost and only record it.
        ClosePortLost(message);
      } else if (result.status == serial::WriteStatus::kFailed) {
        FPortHandle->PurgeOutput();
      }
      throw Exception(message);
    }
  }
}
