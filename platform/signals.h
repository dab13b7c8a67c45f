#pragma once
// Ends the message loop in order when the process is asked to stop: by every signal whose default
// would end it, apart from the faults (platform/fatal_signals) - SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGUSR1, SIGUSR2, SIGALRM, SIGIO, SIGPWR, SIGVTALRM, SIGPROF, SIGXCPU and every real-time
// signal on this system. Keeps a closed standard output (SIGPIPE) or a file-size limit (SIGXFSZ)
// from killing it: the write fails instead.
#include <csignal>
#include <functional>
#include <vector>

// Installs handlers for those signals, and ignores SIGPIPE and SIGXFSZ. The handler
// itself only notes the signal, runs the hooks (AddTerminationSignalHook) and writes to a pipe;
// the main thread then calls `onSignal` from its event loop (default: Application->Terminate()).
void QuitOnTerminationSignals(std::function<void(int signal)> onSignal = nullptr);
// The signals that end the run in order: every signal from 1 to SIGRTMAX that can be caught,
// less those whose default does not end the process, the faults, SIGPIPE and SIGXFSZ.
std::vector<int> TerminationSignals();
// The last signal seen, or 0. Set by the handler itself, so it holds before the event loop has
// heard of the signal: check it before starting work that should not begin any more.
int LastTerminationSignal();
// Also called inside the handler itself, before the event loop hears of the signal, for work
// that holds the main thread (a source that does not start, a lens pulse in its pause). Must be
// async-signal-safe. Up to four hooks, called in the order they were added.
void AddTerminationSignalHook(void (*hook)());

// SIGTSTP, SIGTTIN and SIGTTOU stop the process as their default would, but in order: the
// handler first asks `before_stop` (async-signal-safe), which returns true when it stops the
// process itself once its work is done (a lens pulse ends with its zoom stop first), false to
// let the handler stop it at once. The stop is SIGSTOP's, so it also holds in an orphaned process
// group (a service), where the kernel would drop these signals' own stop. SIGCONT carries on.
void StopInOrderOnStopSignals(bool (*before_stop)());
// The signals StopInOrderOnStopSignals takes.
inline constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
