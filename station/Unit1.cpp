#include "Unit1.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "chart_scale.h"

TForm1* Form1 = nullptr;
bool AutoMode = false;
int PrevX = 40, PrevY = 400, TraceX = 40, TraceY = 0;
int PulsePauseMs = 10;
FrameReport* FrameReporter = nullptr;

namespace {

// The chart of the zoom decision's own band.
constexpr chart::Scale kChart;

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

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
  LoadStoredDescription();
  Form1->SetTop(0);
  Form1->SetLeft(0);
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
}

void TForm1::FormCreate(TObject*) {
  ComThread1->ComInit();
  if (!ComThread1->Connected()) {
    // Not silent: the station runs on without a lens, and the operator is told why.
    const std::string status =
        "serial port " + ComThread1->DeviceName() + ": " + ComThread1->Status();
    std::fprintf(stderr, "%s\n", status.c_str());
    SetCaption("Form1 - " + status);
  }
}

void TForm1::FormDestroy(TObject*) {
  ComThread1->ComClose();
}

void TForm1::Button1Click(TObject*) {
  ComThread1->ComSend(std::string(analysis::kZoomTele));
}
void TForm1::Button2Click(TObject*) {
  ComThread1->ComSend(std::string(analysis::kZoomWide));
}
void TForm1::Button3Click(TObject*) {
  AutoMode = true;
}
void TForm1::Button4Click(TObject*) {
  AutoMode = false;
}
void TForm1::Button5Click(TObject*) {
  ComThread1->ComSend(std::string(analysis::kZoomStop));
}
void TForm1::Button6Click(TObject*) {}

void TForm1::Kavex1ReceiveImage(TObject*) {
  Kavex1->DrawImageTo(PaintBox1->Canvas());
  DrawChartFrame();
  if (!AutoMode || Kavex1->FBytesPerPixel != 3) {
    if (FrameReporter) FrameReporter->FrameHandled(false, 0, analysis::Pulse::None);
    return;
  }
  const int dark_pixels = analysis::ThresholdAndCount(Kavex1->FImageBits, Kavex1->GetImageSize());
  Label1->SetCaption(std::to_string(dark_pixels));
  const analysis::Pulse pulse = analysis::Decide(dark_pixels);
  if (FrameReporter) FrameReporter->FrameHandled(true, dark_pixels, pulse);
  try {
    SendPulse(pulse);
  } catch (...) {
    // A lens that cannot be reached must not be sent a pulse per frame, nor the operator a
    // message per frame: automatic mode goes off, and the pump shows this message once.
    AutoMode = false;
    throw;
  }
  ExtendTrace(dark_pixels);
}

void TForm1::SendPulse(analysis::Pulse pulse) {
  if (pulse == analysis::Pulse::None) return;
  ComThread1->ComSend(
      std::string(pulse == analysis::Pulse::Wide ? analysis::kZoomWide : analysis::kZoomTele));
  // A fixed time, not a counted loop: the lens moves the same on every processor.
  std::this_thread::sleep_for(std::chrono::milliseconds(PulsePauseMs));
  ComThread1->ComSend(std::string(analysis::kZoomStop));
}

void TForm1::DrawChartFrame() {
  const chart::Box& box = kChart.Frame();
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
  canvas->MoveTo(box.left, kChart.UpperLineY());
  canvas->LineTo(box.right, kChart.UpperLineY());
  canvas->MoveTo(box.left, kChart.LowerLineY());
  canvas->LineTo(box.right, kChart.LowerLineY());
  canvas->TextOut(chart::Scale::kLabelX, kChart.UpperLineY() - chart::Scale::kLabelRise,
                  kChart.UpperLabel());
  canvas->TextOut(chart::Scale::kLabelX, kChart.LowerLineY() - chart::Scale::kLabelRise,
                  kChart.LowerLabel());
}

void TForm1::ExtendTrace(int dark_pixels) {
  TCanvas* canvas = Canvas();
  canvas->MoveTo(PrevX, PrevY);
  TraceX = TraceX + 1;
  TraceY = kChart.Y(dark_pixels);
  PrevX = TraceX;
  PrevY = TraceY;
  canvas->Pen()->Color = clRed;
  canvas->Pen()->Width = 1;
  canvas->LineTo(TraceX, TraceY);
  if (TraceX == kChart.Frame().right) {
    PrevX = kChart.Frame().left;
    PrevY = TraceY;
    TraceX = kChart.Frame().left;
    Refresh();
  }
}
