// SIGINT and SIGTERM turned into a flag the work polls, so a program stops between steps,
// removes what it left half-done and exits with 128 + the signal number, as shells expect,
// instead of dying in the middle of a write.
#pragma once

namespace report {

// Installs the handlers (no SA_RESTART, so a blocking read returns EINTR and the loop can look).
void installInterruptHandlers();

// Whether SIGINT or SIGTERM arrived since installInterruptHandlers.
bool interrupted();

// The first signal that arrived, 0 when none.
int interruptSignal();

// A file the handler unlinks if a signal arrives while it is set: the atomic writer's temporary,
// which must not outlive a run that the signal ends before the writer looks at the flag again.
// nullptr clears it. The path is copied into a fixed buffer (longer paths are not registered).
void setPendingTemporary(const char* path);

}  // namespace report
