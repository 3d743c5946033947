// SIGINT and SIGTERM as the way a foreground program or the service is
// told to stop: blocked in every thread and taken by one waiting thread.
#pragma once
#include <signal.h>

// Blocks SIGINT and SIGTERM in the calling thread (and every thread it
// starts afterwards: call it before starting any) and ignores SIGPIPE.
// Returns the blocked set for sigwait or sigtimedwait.
sigset_t BlockStopSignals();

// Waits until SIGINT or SIGTERM arrives; one sent before the call is not lost.
void WaitForStopSignal(const sigset_t& stop_signals);
