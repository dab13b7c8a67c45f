#include "source_watch.h"

#include <cstdio>

#include "application.h"
#include "cardlib/kxconfig.h"
#include "options.h"

SourceWatch::SourceWatch(bool stop_at_end) : stop_at_end_(stop_at_end) {
  // Ten looks a second: the end of a source needs no faster answer, and an idle run stays idle.
  timer_.SetInterval(100);
  timer_.OnTimer = [this](TObject*) { Check(); };
}

void SourceWatch::Check() {
  if (ended_ || kxSourceEnded() == 0) return;
  ended_ = true;
  if (stop_at_end_) {
    Application->Terminate();
  } else {
    std::fprintf(stderr, "%s: the source ended: %s\n", kProgramName, kxLastError());
  }
}
