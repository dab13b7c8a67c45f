#include "app/process_end.h"

#include <unistd.h>

#include <cstdio>

#include "platform/thread.h"

int EndProcess(int status) {
  if (TThread::RunningCount() == 0) return status;
  // The summary and the record went out whole already (each with its own write or close); what
  // a stdio stream may still hold goes now.
  std::fflush(nullptr);
  _exit(status);
}
