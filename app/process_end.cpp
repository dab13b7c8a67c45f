#include "app/process_end.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/thread.h"

namespace {

// Counted from the stop's start, after the summary, while the station is taken down. A server
// with no connection is gone well within it; a scraper's idle connection holds a server thread
// for up to two seconds, which the end does not wait for.
constexpr std::chrono::milliseconds kMetricsStopBound{500};

}  // namespace

int EndProcess(int status, MetricsStop& metrics_stop) {
  if (metrics_stop.JoinedWithin(kMetricsStopBound) && TThread::RunningCount() == 0) return status;
  metrics_stop.LetGo();
  // The summary and the record went out whole already (each with its own write or close); what
  // a stdio stream may still hold goes now.
  std::fflush(nullptr);
  _exit(status);
}
