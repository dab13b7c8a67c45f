// The state the form owns, on real parts: automatic mode and the caption through a lens line
// pulled out and plugged in again and a source that stops and comes back; what each frame
// reports (in band from the count, settle frames counted from a pulse, a failed pulse).
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "station_fixture.h"

namespace {

using namespace std::chrono_literals;

// Every frame's outcome, in order.
class FrameLog : public FrameReport {
 public:
  void FrameHandled(const FrameOutcome& frame) override { frames.push_back(frame); }
  std::vector<FrameOutcome> frames;
};

// The station's lens line behind a name that stays while the device behind it comes and goes,
// as a USB adapter's by-id link does.
class LineState : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    device_ = test_folder::File("ttyUSB0");
    PlugIn();
    settings_.serial_device = device_;
  }
  // The far end behind the name; taking it away takes the name away first.
  void PlugIn() {
    adapter_ = std::make_unique<PtyFarEnd>(device_);
    adapter_->ReleaseSlave();
  }
  void Unplug() { adapter_.reset(); }
  // Pulled out and plugged in again; true once the station has taken the line back.
  bool Replug() {
    Unplug();
    if (!ServeEventsUntil([] { return !Form1->LensLineUp(); })) return false;
    PlugIn();
    const long long before = Form1->LensReconnects();
    return ServeEventsUntil([&] { return Form1->LensReconnects() == before + 1; });
  }

  std::string device_;
  std::unique_ptr<PtyFarEnd> adapter_;
};

// Only the pulses need the line: automatic mode, on the operator's word, stays on through an
// outage, with --auto or without, and its pulses go out again once the line is back.
TEST_F(LineState, AutomaticModeStaysOnThroughALineOutage) {
  for (const bool started_with_auto : {false, true}) {
    SCOPED_TRACE(started_with_auto ? "--auto" : "AUTO ZOOM pressed");
    settings_.auto_mode = started_with_auto;
    OpenForm(WriteImage(12000));
    if (!started_with_auto) Click(Form1->Button3);
    ASSERT_TRUE(Form1->AutoMode());
    Unplug();
    ASSERT_TRUE(ServeEventsUntil([] { return !Form1->LensLineUp(); }));
    EXPECT_TRUE(Form1->AutoMode());
    PlugIn();
    ASSERT_TRUE(ServeEventsUntil([] { return Form1->LensReconnects() == 1; }));
    EXPECT_TRUE(Form1->AutoMode());
    CloseForm();
  }
}

// A port missing at the start is an outage like a lost one: every frame is counted, but the
// pulses it asks for are held, not tried into the closed port, and go out once the port appears.
TEST_F(LineState, APortMissingAtTheStartCountsEveryFrameAndHoldsThePulses) {
  Unplug();
  settings_.auto_mode = true;
  settings_.tuning.settle_frames = 2;
  FrameLog log;
  OpenForm(WriteImage(0), &log);
  ASSERT_FALSE(Form1->LensLineUp());
  Form1->Kavex1->StopPreview();
  log.frames.clear();  // whatever came before the pump was held
  const int trace_x = Form1->Trace().x;
  // White frames: each asks for a tele pulse, and a held pulse starts no settling.
  for (int i = 0; i < 3; ++i) {
    std::memset(Form1->Kavex1->FImageBits, 0xFF,
                static_cast<std::size_t>(Form1->Kavex1->GetImageSize()));
    Form1->Kavex1ReceiveImage(Form1->Kavex1);
  }
  EXPECT_TRUE(Form1->AutoMode());
  ASSERT_EQ(log.frames.size(), 3u);
  for (const FrameOutcome& frame : log.frames) {
    EXPECT_TRUE(frame.analysed);
    EXPECT_EQ(frame.dark_pixels, 0);
    EXPECT_EQ(frame.pulse, analysis::Pulse::Tele);
    EXPECT_EQ(frame.sent, PulseSent::LineDown);
  }
  EXPECT_EQ(Form1->Label1->Caption(), "0");
  EXPECT_EQ(Form1->Trace().x, trace_x + 3) << "every counted frame extends the trace";
  PlugIn();
  ASSERT_TRUE(ServeEventsUntil([] { return Form1->LensReconnects() == 1; }));
  EXPECT_TRUE(Form1->AutoMode());
  std::memset(Form1->Kavex1->FImageBits, 0xFF,
              static_cast<std::size_t>(Form1->Kavex1->GetImageSize()));
  Form1->Kavex1ReceiveImage(Form1->Kavex1);
  EXPECT_EQ(log.frames.back().sent, PulseSent::Whole);
  EXPECT_EQ(adapter_->Read(1000ms), ":WFCBB99:WFCBBFE");
}

// The operator's reason for the outage stays until the line is back: the retries' failed opens
// and the buttons pressed meanwhile change the serial component's own text, not the station's.
TEST_F(LineState, TheReasonForAnOutageStaysUntilTheLineIsBack) {
  for (const bool missing_at_start : {true, false}) {
    SCOPED_TRACE(missing_at_start ? "missing at the start" : "lost");
    if (missing_at_start) Unplug();
    OpenForm(WriteImage(12000));
    Form1->Kavex1->StopPreview();
    if (!missing_at_start) {
      Unplug();
      ASSERT_TRUE(ServeEventsUntil([] { return !Form1->LensLineUp(); }));
    }
    const std::string reason = Form1->LensLineReason();
    const std::string component_said = Form1->ComThread1->Status();
    EXPECT_EQ(reason, "serial port " + device_ + ": " + component_said);
    if (!missing_at_start) {
      EXPECT_EQ(component_said, "Read Error: 5");
    }
    // Two of the retry's periods, then every button.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    ServeEventsUntil([&] { return std::chrono::steady_clock::now() >= until; }, 10s);
    for (TButton* button : {Form1->Button1, Form1->Button2, Form1->Button5}) Click(button);
    EXPECT_EQ(Form1->LensLineReason(), reason);
    EXPECT_EQ(Form1->Caption(), "Form1 - " + reason);
    PlugIn();
    ASSERT_TRUE(ServeEventsUntil([] { return Form1->LensReconnects() == 1; }));
    EXPECT_EQ(Form1->LensLineReason(), "");
    EXPECT_EQ(Form1->Caption(), "Form1");
    CloseForm();
  }
}

// Once the line is back the retry stops: no second "reconnected", no stop sent every second.
TEST_F(LineState, TheRetryEndsWithTheLinesReturn) {
  OpenForm(WriteImage(12000));
  Form1->Kavex1->StopPreview();
  Click(Form1->Button1);  // TELE: a command in force when the line goes
  ASSERT_TRUE(Replug());
  EXPECT_EQ(adapter_->Read(1000ms), ":WFCBBFE") << "the command in force gets its stop";
  // Three of the retry's periods.
  const auto until = std::chrono::steady_clock::now() + 3s;
  ServeEventsUntil([&] { return std::chrono::steady_clock::now() >= until; }, 10s);
  EXPECT_EQ(Form1->LensReconnects(), 1);
  EXPECT_EQ(adapter_->Read(100ms), "");
}

// Each note has one writer and leaves the other alone: the line's return keeps the source's
// note, the frames' return keeps the line's.
TEST_F(LineState, TheCaptionCarriesEachTroubleUntilItIsOver) {
  OpenForm(WriteImage(12000));
  Form1->Kavex1->StopPreview();
  const std::string frames_note = "no frames are arriving from cam";
  const std::string line_note = "serial port " + device_ + ": ";
  EXPECT_EQ(Form1->Caption(), "Form1");
  Form1->FramesStopped(frames_note);
  EXPECT_EQ(Form1->Caption(), "Form1 - " + frames_note);
  Unplug();
  ASSERT_TRUE(ServeEventsUntil([] { return !Form1->LensLineUp(); }));
  EXPECT_EQ(Form1->Caption().rfind("Form1 - " + line_note, 0), 0u) << Form1->Caption();
  EXPECT_TRUE(Form1->Caption().ends_with(" - " + frames_note)) << Form1->Caption();
  PlugIn();
  ASSERT_TRUE(ServeEventsUntil([] { return Form1->LensReconnects() == 1; }));
  EXPECT_EQ(Form1->Caption(), "Form1 - " + frames_note);
  Form1->FramesBack();
  EXPECT_EQ(Form1->Caption(), "Form1");
}

// The frame handler, called frame by frame with the pump held.
class FrameOutcomes : public StationTest {
 protected:
  void Open() {
    OpenForm(WriteImage(0), &log_);
    Form1->Kavex1->StopPreview();
    Click(Form1->Button3);
  }
  const FrameOutcome& Handle(int dark) {
    std::uint8_t* bits = Form1->Kavex1->FImageBits;
    const int size = Form1->Kavex1->GetImageSize();
    std::memset(bits, 0xFF, static_cast<std::size_t>(size));
    std::memset(bits, 0x00, static_cast<std::size_t>(dark) * 3);
    Form1->Kavex1ReceiveImage(Form1->Kavex1);
    return log_.frames.back();
  }
  FrameLog log_;
};

TEST_F(FrameOutcomes, InBandIsDecidedFromTheCountByTheOperatorsBand) {
  settings_.tuning.band = {5000, 15000};
  settings_.tuning.settle_frames = 1;
  Open();
  const struct {
    int dark;
    bool in_band;
    analysis::Pulse pulse;
  } cases[] = {
      {5000, false, analysis::Pulse::Tele},   // the lower limit itself is out
      {20000, false, analysis::Pulse::None},  // settling: no pulse, and still out of the band
      {5001, true, analysis::Pulse::None},   {14999, true, analysis::Pulse::None},
      {15000, false, analysis::Pulse::Wide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dark);
    const FrameOutcome& frame = Handle(c.dark);
    EXPECT_TRUE(frame.analysed);
    EXPECT_EQ(frame.dark_pixels, c.dark);
    EXPECT_EQ(frame.in_band, c.in_band);
    EXPECT_EQ(frame.pulse, c.pulse);
    EXPECT_EQ(frame.sent, c.pulse == analysis::Pulse::None ? PulseSent::None : PulseSent::Whole);
  }
}

// The first frame after the frames stopped is analysed at once, before the source watch says
// they are back; a station not started with --auto waits for its operator, as after any outage.
TEST_F(FrameOutcomes, TheFirstFrameBackIsAnalysedWhenTheStationWaitsForIt) {
  for (const bool unattended : {true, false}) {
    SCOPED_TRACE(unattended ? "--auto" : "by hand");
    settings_.auto_mode = unattended;
    Open();
    ASSERT_TRUE(Handle(12000).analysed);
    Form1->FramesStopped("no frames are arriving from cam");
    EXPECT_EQ(Handle(12000).analysed, unattended);
    EXPECT_EQ(Form1->AutoMode(), unattended);
    CloseForm();
  }
}

// The settle frames follow a pulse, not any frame: in-band frames start no wait.
TEST_F(FrameOutcomes, SettleFramesCountFromAPulseOnly) {
  settings_.tuning.settle_frames = 2;
  Open();
  using analysis::Pulse;
  const struct {
    int dark;
    Pulse pulse;
  } frames[] = {{12000, Pulse::None}, {12000, Pulse::None}, {0, Pulse::Tele},
                {0, Pulse::None},     {0, Pulse::None},     {0, Pulse::Tele},
                {12000, Pulse::None}, {12000, Pulse::None}, {20000, Pulse::Wide}};
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    EXPECT_EQ(Handle(frames[i].dark).pulse, frames[i].pulse);
  }
}

// A pulse the line does not take (it is held) is a failed pulse, not a whole one, and the frame
// says so once. (A missing port is not tried at all: its pulses are held, line-down.)
TEST_F(FrameOutcomes, APulseThatCannotBeWrittenIsReportedFailed) {
  Open();
  ASSERT_TRUE(line_.FillLeavingRoom(0)) << "the line could not be filled";
  EXPECT_ANY_THROW(Handle(0));
  ASSERT_EQ(log_.frames.size(), 1u);
  EXPECT_EQ(log_.frames.back().pulse, analysis::Pulse::Tele);
  EXPECT_EQ(log_.frames.back().sent, PulseSent::Failed);
  EXPECT_FALSE(Form1->AutoMode()) << "a held line is not worth a pulse per frame";
}

}  // namespace
