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
#include "station/station_settings.h"

class TForm1 : public TForm {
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

  // What the program asks of the station while it runs, on the main thread.
  // Told of every frame the handler sees, once its pulse went out or failed; null: nobody.
  void SetFrameReport(FrameReport* report) { FFrameReport = report; }
  // The source stopped delivering (`note` goes into the caption) or delivers again.
  void FramesStopped(const std::string& note);
  void FramesBack();
  bool AutoMode() const { return FAutoMode.On(); }
  bool LensLineUp() const { return ComThread1->PortOpen(); }
  long long LensReconnects() const { return FLensReconnects; }
  const analysis::Tuning& Tuning() const { return FSettings.tuning; }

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
  PulseSent SendPulse(analysis::Pulse pulse);
  // One lens command; true when it was written (false: the port is closed, which is recorded).
  bool SendLensCommand(std::string_view command);
  void ShowPortTrouble();
  void Report(const FrameOutcome& frame);
};

extern TForm1* Form1;
