// What kp36ctl does with the process around it: the device's diagnostic
// lines kept off the tool's standard output, and the signals that end a
// long-running subcommand.
#pragma once

#include <signal.h>

#include <iostream>
#include <streambuf>

namespace kp36ctl {

// The device writes its diagnostic lines to standard output, where they
// would mix with the tool's own output: they go nowhere, or to stderr.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c == EOF ? 0 : c; }
};

// Sends std::cout to `buffer` while it lives; the stream flushes its buffer
// once more at exit, so it gets its own back first.
class DiagnosticsTo {
 public:
  explicit DiagnosticsTo(std::streambuf* buffer) : saved_(std::cout.rdbuf(buffer)) {}
  ~DiagnosticsTo() {
    std::cout.flush();
    std::cout.rdbuf(saved_);
  }
  DiagnosticsTo(const DiagnosticsTo&) = delete;
  DiagnosticsTo& operator=(const DiagnosticsTo&) = delete;

 private:
  std::streambuf* saved_;
};

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that threads
/// it starts afterwards inherit the mask and only WaitForSignal takes them.
sigset_t BlockTerminationSignals();

/// Waits for one of `signals` and returns it.
int WaitForSignal(const sigset_t& signals);

/// While it lives, the first SIGINT or SIGTERM asks the process to stop at
/// the next point it looks (StopRequested); a second one ends it as the
/// signal would have.
class StopOnSignal {
 public:
  StopOnSignal();
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  static bool StopRequested();
  /// Sleeps `seconds`, less when a stop is asked for; false then.
  static bool SleepUnlessStopped(double seconds);

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_term_ {};
};

}  // namespace kp36ctl
