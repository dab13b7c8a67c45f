#pragma once
// The end of the process: no thread of ours may run while the static destructors do.

// Returns `status`, for main to return, when nothing runs on a thread any more: every hand-over
// thread has ended. Otherwise it writes out what is still buffered and ends the process here,
// with _exit(status).
int EndProcess(int status);
