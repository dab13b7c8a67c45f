#pragma once
// Last words on a fatal signal. While armed, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS,
// SIGTRAP or SIGSTKFLT (a crash, or the signal sent from outside) first writes a few bytes to one
// descriptor, with async-signal-safe calls only, clears that descriptor's exclusive-open flag (a
// tty's TIOCEXCL), then takes its default course. The station uses it to send zoom stop when it
// dies with a zoom command in force, and to leave its serial line openable by the next run.
//
// The default course, not a sanitizer's handler found before: a sanitizer's report takes long
// enough for the main thread to start the next pulse, whose command would then go unstopped.
#include <string_view>

namespace fatal_signal {

// Installs the handlers once.
void Install();
// One of the signals handled here.
bool Handles(int number);
// The bytes to write (at most 32); set them before arming.
void SetLastWords(std::string_view bytes);
// The descriptor to write them to and to release; -1 for none.
void SetDescriptor(int fd);
// Forgets the descriptor if it is still `fd`: call it before closing `fd`, whose number the
// system may give to something else next.
void ForgetDescriptor(int fd);
// Armed: the last words are due if the process dies now.
void Arm(bool armed);
bool Armed();

}  // namespace fatal_signal
