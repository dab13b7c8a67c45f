#pragma once
// The station's main window: live picture, lens buttons, automatic zoom and the trend chart.
// The form owns the station's state: automatic mode, the caption's notes, the chart's trace and
// the lens line's reconnects; the program reads and changes them through the methods below.
#include <optional>
#include <string>
#include <string_view>

#include "capture/TKavex.h"
#include "platform/controls.h"
#include "platform/timer.h"
#include "serial/comthread.h"
#include "station/automatic_mode.h"
#include "station/frame_report.h"
#include "station/station_control.h"
#include "station/station_settings.h"

class TForm1 : public TForm, public StationControl {
 public:
  TKavex* Kavex1;
  TComThread* ComThread1;
  TButton* Button1;
  TButton* Button2;
  TButton* Button3;
  TButton* Button4;
  TLabel* Label1;
  TPaintBox* PaintBox1;
  TButton* Button5;
  TTimer* Timer1;  // tries the lost or missing serial port again once a second

  void FormCreate(TObject* Sender);
  void Button1Click(TObject* Sender);
  void Button2Click(TObject* Sender);
  void FormDestroy(TObject* Sender);
  void Kavex1ReceiveImage(TObject* Sender);
  void Button3Click(TObject* Sender);
  void Button4Click(TObject* Sender);
  void Button5Click(TObject* Sender);
  void ComThread1PortLost(TObject* Sender);
  void Timer1Timer(TObject* Sender);
  void FormResize(TObject* Sender);

  explicit TForm1(TComponent* Owner, StationSettings settings = {});

  // What the program, or another view of the station, asks of it (StationControl).
  bool AutoMode() const override { return FAutoMode.On(); }
  bool LensLineUp() const override { return ComThread1->PortOpen(); }
  const std::string& LensLineReason() const override { return FLineNote; }
  long long LensReconnects() const override { return FLensReconnects; }
  const analysis::Tuning& Tuning() const override { return FSettings.tuning; }
  void ZoomTele() override { Button1Click(Button1); }
  void ZoomWide() override { Button2Click(Button2); }
  void ZoomStop() override { Button5Click(Button5); }
  void SwitchAutoMode(bool on) override { on ? Button3Click(Button3) : Button4Click(Button4); }
  std::string ScreenshotPng() override { return TForm::ScreenshotPng(); }
  bool SaveScreenshot(const std::string& path) override { return TForm::SaveScreenshot(path); }
  void SetFrameReport(FrameReport* report) override { FFrameReport = report; }
  void FramesStopped(const std::string& note) override;
  void FramesBack() override;

  // The chart's last point and the trace's x, as the next frame continues them.
  struct TracePoint {
    int prev_x, prev_y, x, y;
  };
  const TracePoint& Trace() const { return FTrace; }

 private:
  const StationSettings FSettings;
  AutomaticMode FAutoMode;
  TracePoint FTrace;
  int FSettleLeft = 0;  // frames still to pass before the next pulse may start
  FrameReport* FFrameReport = nullptr;
  long long FLensReconnects = 0;
  // The caption's notes: the lens line's trouble and the source's, each with one writer.
  std::string FLineNote, FSourceNote;

  void LoadStoredDescription();
  void ShowCaption();
  // The chart's box lies over the trace but under its newest segment, as if it were drawn
  // whole before every segment. It is drawn whole once (again after the chart was erased or the
  // form resized), and afterwards only where the last segment crossed it.
  bool FChartBoxWhole = false;
  struct Segment {
    int x1, y1, x2, y2;  // the pixels a segment may cover: x1 <= x < x2, y1 <= y < y2
  };
  std::optional<Segment> FSegmentOverBox;  // the last one drawn, not yet under the box
  void ShowChartBox();
  void DrawChartBox();
  void ExtendTrace(int dark_pixels);
  // The lens line is up for the pulses automatic mode asks for.
  bool PulsesGo() const { return FAutoMode.PulsesGo() && ComThread1->PortOpen(); }
  PulseSent SendPulse(analysis::Pulse pulse);
  // One lens command; true when it was written (false: the port is closed, which is recorded).
  bool SendLensCommand(std::string_view command);
  void ShowPortTrouble();
  void Report(const FrameOutcome& frame);
};

extern TForm1* Form1;
