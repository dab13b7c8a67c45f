#pragma once
// Ends the message loop in order when the process is asked to stop (SIGINT, SIGTERM).
#include <functional>

// Installs handlers for SIGINT and SIGTERM. The handler itself only writes to a pipe; the
// main thread then calls `onSignal` from its event loop (default: Application->Terminate()).
void QuitOnTerminationSignals(std::function<void(int signal)> onSignal = nullptr);
// The last signal seen, or 0.
int LastTerminationSignal();
