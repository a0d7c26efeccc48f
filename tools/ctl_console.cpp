/*
 * Gives two ways to meet a termination signal: a handler that notes the first one for code that
 * polls, or a mask under which a thread waits for it. Polling rests on one process-wide flag,
 * cleared by each new StopOnSignal. Waiting needs BlockTerminationSignals first, its set then
 * passed to WaitForSignal.
 */
#include "tools/ctl_console.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace kp36ctl {
namespace {

// Set in the handler, which may run on any thread: a lock-free atomic.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "safe in a signal handler");

void AskToStop(int signal) {
  if (stop_signal != 0) {
    // Asked twice: the process ends as the signal ends it.
    std::signal(signal, SIG_DFL);
    // The signal is blocked while its own handler runs, so this one stays pending and takes the
    // default action once the handler returns.
    std::raise(signal);
    return;
  }
  stop_signal = signal;
}

}  // namespace

StopOnSignal::StopOnSignal() {
  // Cleared before the handlers go in, so that a signal arriving right after is not lost.
  stop_signal = 0;
  struct sigaction action {};
  action.sa_handler = AskToStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &saved_int_);
  sigaction(SIGTERM, &action, &saved_term_);
}

StopOnSignal::~StopOnSignal() {
  sigaction(SIGINT, &saved_int_, nullptr);
  sigaction(SIGTERM, &saved_term_, nullptr);
}

bool StopOnSignal::StopRequested() { return stop_signal != 0; }

bool StopOnSignal::SleepUnlessStopped(double seconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  // sleep_for resumes after a signal, so short steps bound the delay: 0.12 s sleeps as about 50,
  // 50 and 20 ms.
  constexpr auto kStep = std::chrono::milliseconds(50);
  while (!StopRequested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kStep));
  }
  return false;
}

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
