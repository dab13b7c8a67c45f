#include "capture/TKavexReadThread.h"

#include "platform/application.h"

TKavexReadThread::TKavexReadThread() {
  SetFreeOnTerminate(true);
}

void TKavexReadThread::Stop::operator()(TKavexReadThread* pump) const {
  if (pump->Suspended()) {
    delete pump;
    return;
  }
  // Terminate comes last: once the pump sees it, it frees itself, and FOnRead with it.
  pump->FOnRead = nullptr;
  pump->ReleaseSynchronize();
  pump->Terminate();
}

void TKavexReadThread::DoRead() {
  // A copy, because the handler may end the component, which empties FOnRead while it runs.
  const TNotifyEvent handler = FOnRead;
  if (handler) handler(this);
}

void TKavexReadThread::Execute() {
  while (!Terminated()) {
    try {
      // Turn after turn without waking this thread in between: the main thread hands over the
      // next turn itself, which saves two thread switches a frame.
      SynchronizeWhile([this] {
        DoRead();
        return !Terminated();
      });
    } catch (const Gone&) {
      throw;  // the pump's object went from its own turn: nothing of it is left
    } catch (...) {
      // A failing frame handler must not end the program: report it, then go on with the next
      // turn. The report is handed over synchronously, in turn with the frames, so reports never
      // pile up behind them; the display keeps one box per text, so a handler failing on every
      // frame gives one line per frame and a single box.
      const std::exception_ptr error = std::current_exception();
      try {
        Synchronize([error] { ReportTurnFailure(error); });
      } catch (...) {
        // The display itself failed: nothing more we can do from here.
      }
    }
  }
}

void TKavexReadThread::ReportTurnFailure(const std::exception_ptr& error) {
  if (Application) Application->ShowException(error);
}
