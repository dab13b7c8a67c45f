#pragma once
// Ends the message loop in order when the process is asked to stop: by every signal whose default
// would end it, apart from the faults (platform/fatal_signals) - SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGUSR1, SIGUSR2, SIGALRM, SIGIO, SIGPWR, SIGVTALRM, SIGPROF, SIGXCPU and every real-time
// signal on this system. Keeps a closed standard output (SIGPIPE) or a file-size limit (SIGXFSZ)
// from killing it: the write fails instead.
#include <functional>
#include <vector>

// Installs handlers for those signals, and ignores SIGPIPE and SIGXFSZ. The handler
// itself only notes the signal and writes to a pipe; the main thread then calls `onSignal` from
// its event loop (default: Application->Terminate()). Work already under way (a lens pulse in
// its pause) is not cut short.
void QuitOnTerminationSignals(std::function<void(int signal)> onSignal = nullptr);
// The signals that end the run in order: every signal from 1 to SIGRTMAX that can be caught,
// less those whose default does not end the process, the faults, SIGPIPE and SIGXFSZ.
std::vector<int> TerminationSignals();
// The last signal seen, or 0. Set by the handler itself, so it holds before the event loop has
// heard of the signal: check it before starting work that should not begin any more.
int LastTerminationSignal();
// Also called inside the handler itself, before the event loop hears of the signal, for work
// that holds the main thread (a source that does not start). Must be async-signal-safe.
void SetTerminationSignalHook(void (*hook)());
