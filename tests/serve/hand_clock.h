// serve's clock moved by hand: a test steps the time that ages, overdue
// rounds and stale data are judged by, instead of waiting for it.
#pragma once

#include <chrono>
#include <mutex>

#include "tools/serve/serve_state.h"

namespace kp36ctl::serve::testing {

/// Starts where the system's clocks are, then moves only when moved.
class HandClock : public TimeSource {
 public:
  Moment Now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void Advance(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_.steady +=
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    now_.unix += seconds;
  }

 private:
  mutable std::mutex mutex_;  // the polling and HTTP threads read it while a test moves it
  Moment now_ = SystemTime().Now();
};

}  // namespace kp36ctl::serve::testing
