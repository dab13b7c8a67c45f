#pragma once
// The station's main window: live picture, lens buttons, automatic zoom and the trend chart.
#include <string_view>

#include "capture/TKavex.h"
#include "platform/controls.h"
#include "platform/timer.h"
#include "serial/comthread.h"
#include "station/frame_report.h"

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
  void Button6Click(TObject* Sender);
  void ComThread1PortLost(TObject* Sender);
  void Timer1Timer(TObject* Sender);

  explicit TForm1(TComponent* Owner);

 private:
  int FSettleLeft = 0;  // frames still to pass before the next pulse may start
  void LoadStoredDescription();
  void DrawChartFrame();
  void ExtendTrace(int dark_pixels);
  // True when the command and its zoom stop were both written; false when the port was closed
  // or the station is being stopped. A failed write throws.
  bool SendPulse(analysis::Pulse pulse);
  // One lens command; true when it was written (false: the port is closed, which is recorded).
  bool SendLensCommand(std::string_view command);
  void ShowPortTrouble();
};

// Unit-level state, one each for the whole program.
extern TForm1* Form1;
extern bool AutoMode;
extern int PrevX, PrevY, TraceX, TraceY;

// Settings the program's entry point gives the station before the form is made.
extern int PulsePauseMs;             // the pause between a pulse's zoom command and its stop
extern FrameReport* FrameReporter;   // told of every frame the handler sees; may be null
extern analysis::Tuning LoopTuning;  // threshold, band and settle frames of automatic mode
// Automatic mode comes back on when the lost serial port is back (an unattended station, started
// in automatic mode); otherwise the operator presses AUTO ZOOM again.
extern bool AutoModeOnReconnect;
// Times the lost serial line came back (the metrics report it).
extern long long LensReconnects;
