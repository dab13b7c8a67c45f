#pragma once
// The frame pump: a thread that, turn after turn, asks the main thread to run one grab step.
#include "platform/component.h"
#include "platform/thread.h"

class TKavexReadThread : public TThread {
 public:
  // Created suspended; once started, frees itself when its loop has ended.
  TKavexReadThread();

  // How its owner lets go of it, on the main thread. A pump that never started is deleted. A
  // running one is cancelled: its waiting hand-over and every later one are dropped unrun, and
  // it ends and frees itself on its own thread. The owner never waits for it, as it may let go
  // inside the pump's own hand-over (a frame handler closing the form), which the pump waits on.
  struct Stop {
    void operator()(TKavexReadThread* pump) const;
  };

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
