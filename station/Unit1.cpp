#include "station/Unit1.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/fatal_signals.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "station/chart_scale.h"

TForm1* Form1 = nullptr;

namespace {

// Where the trace starts, on the chart's left edge, before its first frame.
constexpr int kTraceStartY = 400;

TFont ButtonFont() {
  TFont font;
  font.Name = "Arial Black";
  font.Height = -16;
  font.Color = clBlack;
  font.Style.Include(fsItalic);
  font.Charset = ANSI_CHARSET;
  return font;
}

TButton* MakeButton(TForm1* form, int left, int top, int width, const char* caption, int tab_order,
                    void (TForm1::*handler)(TObject*)) {
  auto* button = new TButton(form);
  button->SetParent(form);
  button->SetBounds(left, top, width, 25);
  button->SetCaption(caption);
  button->SetFont(ButtonFont());
  button->SetTabOrder(tab_order);
  button->SetParentFont(false);
  button->OnClick = [form, handler](TObject* sender) { (form->*handler)(sender); };
  return button;
}

}  // namespace

TForm1::TForm1(TComponent* Owner, StationSettings settings)
    : TForm(Owner),
      FSettings(std::move(settings)),
      FAutoMode(FSettings.auto_mode),
      FTrace{chart::Box{}.left, kTraceStartY, chart::Box{}.left, 0} {
  LoadStoredDescription();
  SetTop(0);
  SetLeft(0);
}

// The window as it is stored: the form's own settings, then each control with its settings, in
// the order in which they are created and applied.
void TForm1::LoadStoredDescription() {
  SetBounds(74, 142, 808, 612);
  SetCaption("Form1");
  SetColor(clWhite);
  TFont form_font;
  form_font.Name = "MS Sans Serif";
  form_font.Height = -11;
  form_font.Color = clWindowText;
  form_font.Charset = DEFAULT_CHARSET;
  SetFont(form_font);
  OnCreate = [this](TObject* sender) { FormCreate(sender); };
  OnDestroy = [this](TObject* sender) { FormDestroy(sender); };
  OnResize = [this](TObject* sender) { FormResize(sender); };

  Kavex1 = new TKavex(this);
  Kavex1->SetParent(this);
  Kavex1->SetBounds(424, 24, 320, 240);
  Kavex1->SetPreview(true);
  Kavex1->SetBitCount(24);
  Kavex1->SetHorzCenter(4);
  Kavex1->SetVertCenter(2);
  Kavex1->SetBrightness(50);
  Kavex1->SetImageFlip(true);
  Kavex1->SetAdaptSourceSize(true);
  Kavex1->SetVideoStandard(kvsNTSC);
  Kavex1->SetCaptureMode(kcmAuto);
  Kavex1->SetContrast(50);
  Kavex1->SetHue(50);
  Kavex1->SetSaturation(50);
  Kavex1->OnReceiveImage = [this](TObject* sender) { Kavex1ReceiveImage(sender); };

  Label1 = new TLabel(this);
  Label1->SetParent(this);
  Label1->SetBounds(344, 352, 88, 32);
  Label1->SetCaption("Label1");
  Label1->SetColor(clWhite);
  Label1->SetParentColor(false);
  TFont label_font;
  label_font.Name = "Arial Rounded MT Bold";
  label_font.Height = -27;
  label_font.Color = clBlue;
  label_font.Style.Include(fsBold);
  label_font.Charset = ANSI_CHARSET;
  Label1->SetFont(label_font);
  Label1->SetParentFont(false);

  PaintBox1 = new TPaintBox(this);
  PaintBox1->SetParent(this);
  PaintBox1->SetBounds(32, 24, 320, 240);

  Button1 = MakeButton(this, 104, 280, 75, "TELE", 0, &TForm1::Button1Click);
  Button2 = MakeButton(this, 192, 280, 75, "WIDE", 1, &TForm1::Button2Click);
  Button3 = MakeButton(this, 520, 272, 129, "AUTO  ZOOM", 2, &TForm1::Button3Click);
  Button4 = MakeButton(this, 520, 304, 129, "STOP", 3, &TForm1::Button4Click);
  Button5 = MakeButton(this, 104, 312, 161, "ZOOM  STOP", 4, &TForm1::Button5Click);

  ComThread1 = new TComThread(this);
  ComThread1->SetBaud(4800);
  ComThread1->SetParity(even);
  if (!FSettings.serial_device.empty()) ComThread1->SetDevice(FSettings.serial_device);
  ComThread1->OnPortLost = [this](TObject* sender) { ComThread1PortLost(sender); };

  Timer1 = new TTimer(this);
  Timer1->SetEnabled(false);
  Timer1->SetInterval(1000);
  Timer1->OnTimer = [this](TObject* sender) { Timer1Timer(sender); };
}

void TForm1::FormCreate(TObject*) {
  // A fatal signal while a zoom command is in force sends this on the open port.
  fatal_signal::SetLastWords(analysis::kZoomStop);
  ComThread1->ComInit();
  if (!ComThread1->PortOpen()) {
    // Not silent: the station runs on without a lens, and the operator is told why, once.
    LogFormat(LogPriority::Warning, "serial port %s: %s\n", ComThread1->DeviceName().c_str(),
              ComThread1->Status().c_str());
    FAutoMode.LineLost();  // an outage like a lost line: no pulse goes into a closed port
    ShowPortTrouble();
  }
  if (FSettings.auto_mode) FAutoMode.Switch(true);
}

void TForm1::FormDestroy(TObject*) {
  Timer1->SetEnabled(false);
  // No way out leaves the lens moving: a command still in force (TELE or WIDE pressed, a pulse
  // whose stop failed) gets its stop before the port closes.
  if (fatal_signal::Armed() && ComThread1->PortOpen()) {
    try {
      SendLensCommand(analysis::kZoomStop);
    } catch (const Exception&) {
      // The line is held or gone: nothing more can reach the lens from here.
    }
  }
  ComThread1->ComClose();
}

// The caption names the lens line's trouble and the source's, each until it is over.
void TForm1::ShowCaption() {
  std::string caption = "Form1";
  for (const std::string* note : {&FLineNote, &FSourceNote})
    if (!note->empty()) caption += " - " + *note;
  SetCaption(caption);
}

// The timer tries the port again meanwhile.
void TForm1::ShowPortTrouble() {
  FLineNote = "serial port " + ComThread1->DeviceName() + ": " + ComThread1->Status();
  ShowCaption();
  Timer1->SetEnabled(true);
}

void TForm1::ComThread1PortLost(TObject*) {
  // The error itself is shown once by whoever met it.
  FAutoMode.LineLost();
  ShowPortTrouble();
}

void TForm1::Timer1Timer(TObject*) {
  if (!ComThread1->PortOpen()) ComThread1->ComInit();
  if (!ComThread1->PortOpen()) return;  // still gone: said once already, quiet until it is back
  Timer1->SetEnabled(false);
  LogFormat(LogPriority::Info, "serial port %s: reconnected.\n", ComThread1->DeviceName().c_str());
  ++FLensReconnects;
  FLineNote.clear();
  ShowCaption();
  // A command in force when the line went may still be moving the lens.
  if (fatal_signal::Armed()) SendLensCommand(analysis::kZoomStop);
  FAutoMode.LineBack();
}

// The canvas kept only what fits the new size: the next frame draws the chart's box whole.
void TForm1::FormResize(TObject*) {
  FChartBoxWhole = false;
}

void TForm1::FramesStopped(const std::string& note) {
  FSourceNote = note;
  ShowCaption();
  FAutoMode.FramesStopped();  // nothing to zoom on
}

void TForm1::FramesBack() {
  FSourceNote.clear();
  ShowCaption();
  FAutoMode.FramesBack();
}

bool TForm1::SendLensCommand(std::string_view command) {
  if (!ComThread1->PortOpen()) {
    ComThread1->ComSend(std::string(command));  // the closed-port rule: recorded, not thrown
    return false;
  }
  const bool stop = command == analysis::kZoomStop;
  // In force from before the write: a crash in the middle of it still sends the stop.
  if (!stop) fatal_signal::Arm(true);
  ComThread1->ComSend(std::string(command));
  if (stop) fatal_signal::Arm(false);
  return true;
}

void TForm1::Button1Click(TObject*) {
  SendLensCommand(analysis::kZoomTele);
}
void TForm1::Button2Click(TObject*) {
  SendLensCommand(analysis::kZoomWide);
}
void TForm1::Button3Click(TObject*) {
  FAutoMode.Switch(true);
}
void TForm1::Button4Click(TObject*) {
  FAutoMode.Switch(false);
}
void TForm1::Button5Click(TObject*) {
  SendLensCommand(analysis::kZoomStop);
}

void TForm1::Report(const FrameOutcome& frame) {
  if (FFrameReport) FFrameReport->FrameHandled(frame);
}

void TForm1::Kavex1ReceiveImage(TObject*) {
  Kavex1->DrawImageTo(PaintBox1->Canvas());
  ShowChartBox();
  // A frame is word enough that frames arrive: the source watch says so at its next look, and
  // the frames before that (several, on a busy machine) are zoomed on too.
  FAutoMode.FramesBack();
  FrameOutcome frame;
  if (!FAutoMode.On() || Kavex1->FBytesPerPixel != 3) {
    Report(frame);
    return;
  }
  const analysis::Tuning& tuning = FSettings.tuning;
  frame.analysed = true;
  frame.dark_pixels =
      analysis::ThresholdAndCount(Kavex1->FImageBits, Kavex1->GetImageSize(), tuning.threshold);
  frame.in_band = analysis::InBand(frame.dark_pixels, tuning.band);
  Label1->SetCaption(std::to_string(frame.dark_pixels));
  // While the last pulse settles the picture does not show it yet: a pulse now would overshoot.
  const bool settling = FSettleLeft > 0;
  frame.pulse = settling ? analysis::Pulse::None : analysis::Decide(frame.dark_pixels, tuning.band);
  if (settling)
    --FSettleLeft;
  else if (frame.pulse != analysis::Pulse::None && PulsesGo())
    FSettleLeft = tuning.settle_frames;  // a pulse held for the line moved nothing
  try {
    frame.sent = SendPulse(frame.pulse);
    const std::optional<TPulseWritten>& written = ComThread1->LastPulseWritten();
    if (frame.sent == PulseSent::Whole && written) frame.pulse_overrun = written->Overrun;
  } catch (...) {
    // A lens that cannot be reached must not be sent a pulse per frame, nor the operator a
    // message per frame: automatic mode goes off, and the pump shows this message once.
    FAutoMode.LensUnreachable();
    frame.sent = PulseSent::Failed;
    Report(frame);
    throw;
  }
  ExtendTrace(frame.dark_pixels);
  Report(frame);
}

PulseSent TForm1::SendPulse(analysis::Pulse pulse) {
  if (pulse == analysis::Pulse::None) return PulseSent::None;
  // The flag is set by the signal handler itself, before the event loop hears of the signal:
  // the pulse under way has finished, and no new one starts.
  if (LastTerminationSignal() != 0) return PulseSent::Skipped;
  // Not tried: a pulse per frame into a closed port would only say "Com not initialized.", and
  // the operator's reason for the outage is the one to keep.
  if (!PulsesGo()) return PulseSent::LineDown;
  const std::string command(pulse == analysis::Pulse::Wide ? analysis::kZoomWide
                                                           : analysis::kZoomTele);
  // In force from before the write: a crash in the middle of the pulse still sends the stop.
  fatal_signal::Arm(true);
  // A fixed time, not a counted loop: the lens moves the same on every processor. It is timed on
  // the pulse thread, so a busy machine that keeps this thread waiting does not stretch it; this
  // thread waits for the whole pulse. A signal that ends or stops the station cuts the pause
  // short, and the stop goes at once (serial::EndPulses, serial::StopAfterPulse).
  const bool whole =
      ComThread1->ComSendPulse(command, std::string(analysis::kZoomStop), FSettings.pulse_length);
  if (whole) fatal_signal::Arm(false);
  return whole ? PulseSent::Whole : PulseSent::Failed;
}

// Drawing the box whole on every frame (lines, and labels shaped anew) cost more than the
// frame's analysis; the picture is the same.
void TForm1::ShowChartBox() {
  if (!FChartBoxWhole) {
    DrawChartBox();
    FChartBoxWhole = true;
  } else if (FSegmentOverBox) {
    const Segment& s = *FSegmentOverBox;
    Canvas()->ClipTo(s.x1, s.y1, s.x2, s.y2);
    DrawChartBox();
    Canvas()->ClearClip();
  }
  FSegmentOverBox.reset();
}

void TForm1::DrawChartBox() {
  const chart::Scale chart_scale(FSettings.tuning.band);
  const chart::Box& box = chart_scale.ChartBox();
  TCanvas* canvas = Canvas();
  canvas->Pen()->Color = clBlack;
  canvas->Pen()->Width = 1;
  canvas->MoveTo(box.left, box.bottom);
  canvas->LineTo(box.left, box.top);
  canvas->LineTo(box.right, box.top);
  canvas->LineTo(box.right, box.bottom);
  canvas->LineTo(box.left, box.bottom);
  canvas->Pen()->Color = clBlue;
  canvas->Pen()->Width = 1;
  canvas->MoveTo(box.left, chart_scale.UpperLineY());
  canvas->LineTo(box.right, chart_scale.UpperLineY());
  canvas->MoveTo(box.left, chart_scale.LowerLineY());
  canvas->LineTo(box.right, chart_scale.LowerLineY());
  canvas->TextOut(chart::Scale::kLabelX, chart_scale.UpperLineY() - chart::Scale::kLabelRise,
                  chart_scale.UpperLabel());
  canvas->TextOut(chart::Scale::kLabelX, chart_scale.LowerLineY() - chart::Scale::kLabelRise,
                  chart_scale.LowerLabel());
}

void TForm1::ExtendTrace(int dark_pixels) {
  const chart::Scale chart_scale(FSettings.tuning.band);
  TCanvas* canvas = Canvas();
  TracePoint& t = FTrace;
  const int from_x = t.prev_x, from_y = t.prev_y;
  canvas->MoveTo(from_x, from_y);
  t.x = t.x + 1;
  t.y = chart_scale.TraceY(dark_pixels);
  t.prev_x = t.x;
  t.prev_y = t.y;
  canvas->Pen()->Color = clRed;
  canvas->Pen()->Width = 1;
  canvas->LineTo(t.x, t.y);
  FSegmentOverBox = Segment{std::min(from_x, t.x), std::min(from_y, t.y), std::max(from_x, t.x) + 1,
                            std::max(from_y, t.y) + 1};
  if (t.x == chart_scale.ChartBox().right) {
    t.prev_x = chart_scale.ChartBox().left;
    t.prev_y = t.y;
    t.x = chart_scale.ChartBox().left;
    Refresh();
    FChartBoxWhole = false;
  }
}
