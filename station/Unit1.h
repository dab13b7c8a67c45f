#pragma once
// The station's main window: live picture, lens buttons, automatic zoom and the trend chart.
#include "TKavex.h"
#include "comthread.h"
#include "controls.h"
#include "frame_report.h"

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

  void FormCreate(TObject* Sender);
  void Button1Click(TObject* Sender);
  void Button2Click(TObject* Sender);
  void FormDestroy(TObject* Sender);
  void Kavex1ReceiveImage(TObject* Sender);
  void Button3Click(TObject* Sender);
  void Button4Click(TObject* Sender);
  void Button5Click(TObject* Sender);
  void Button6Click(TObject* Sender);

  explicit TForm1(TComponent* Owner);

 private:
  void LoadStoredDescription();
  void DrawChartFrame();
  void ExtendTrace(int dark_pixels);
  void SendPulse(analysis::Pulse pulse);
};

// Unit-level state, one each for the whole program.
extern TForm1* Form1;
extern bool AutoMode;
extern int PrevX, PrevY, TraceX, TraceY;

// Settings the program's entry point gives the station before the form is made.
extern int PulsePauseMs;            // the pause between a pulse's zoom command and its stop
extern FrameReport* FrameReporter;  // told of every frame the handler sees; may be null
