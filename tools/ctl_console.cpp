/*
 * Turns termination signals into a return value: they are blocked first, before other threads
 * start, and sigwait then takes a pending one without a handler.
 */
#include "tools/ctl_console.h"

#include <pthread.h>

namespace kp36ctl {

sigset_t BlockTerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int WaitForSignal(const sigset_t& signals) {
  int signal = 0;
  sigwait(&signals, &signal);
  return signal;
}

}  // namespace kp36ctl
