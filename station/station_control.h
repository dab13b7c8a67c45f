#pragma once
// What the program, and any view of the station other than its window, may ask of the running
// station: its state, the operator's buttons, its picture, and the reports it gives. The main
// form is the one that implements it; whoever is given one talks to it, never to a global.
// Every call is made on the main thread, while the form exists.
#include <string>

#include "station/frame_analysis.h"
#include "station/frame_report.h"

class StationControl {
 public:
  virtual ~StationControl() = default;

  // --- The state ---
  // Automatic mode is on: frames are analysed, and pulses go out while the lens line is up.
  virtual bool AutoMode() const = 0;
  virtual bool LensLineUp() const = 0;
  // Why the lens line is down, as the operator was told ("serial port DEVICE: Read Error: 5"),
  // kept through the retries and the button presses until the line is back; empty while it is up.
  virtual const std::string& LensLineReason() const = 0;
  virtual long long LensReconnects() const = 0;
  virtual const analysis::Tuning& Tuning() const = 0;

  // --- The operator's buttons, as if clicked: TELE, WIDE, ZOOM STOP, AUTO ZOOM and STOP ---
  // A command the line does not take throws Exception, as the button's click would show it.
  virtual void ZoomTele() = 0;
  virtual void ZoomWide() = 0;
  virtual void ZoomStop() = 0;
  virtual void SwitchAutoMode(bool on) = 0;

  // --- The picture: the window as it stands, controls included ---
  // PNG bytes; empty when the window cannot be grabbed.
  virtual std::string ScreenshotPng() = 0;
  // False when the file cannot be written.
  virtual bool SaveScreenshot(const std::string& path) = 0;

  // --- What the program tells the station ---
  // Told of every frame the handler sees, once its pulse went out or failed; null: nobody.
  virtual void SetFrameReport(FrameReport* report) = 0;
  // The source stopped delivering (`note` goes into the caption) or delivers again.
  virtual void FramesStopped(const std::string& note) = 0;
  virtual void FramesBack() = 0;
};
