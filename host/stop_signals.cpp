/*
 * Masks SIGINT and SIGTERM so WaitForStopSignal can take them with sigwait, and ignores SIGPIPE so
 * a write to a closed peer fails instead of ending the program.
 */
#include "host/stop_signals.h"

#include <pthread.h>

sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop_signals;
}

void WaitForStopSignal(const sigset_t& stop_signals) {
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
}
