#pragma once
// The frame pump: a thread that, turn after turn, asks the main thread to run one grab step.
#include "component.h"
#include "thread.h"

class TKavexReadThread : public TThread {
 public:
  // Created suspended; frees itself once its loop has ended.
  TKavexReadThread();

  // The work of one turn, run on the main thread. Written only on the main thread.
  TNotifyEvent FOnRead;

  // Main thread, inside the hand-over: runs FOnRead with this thread as Sender.
  void DoRead();

 protected:
  void Execute() override;

 private:
  // Main thread: hands an exception of a turn to the application's exception display.
  static void ReportTurnFailure(const std::exception_ptr& error);
};
