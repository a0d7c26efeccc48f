// A byte line whose other end is a script and whose clock is moved by hand:
// the link's recovery runs over it in tests exactly, with no pseudo-terminal
// and no sleeping. Every wait moves the clock to the next byte or to the
// wait's end; a request sent takes its time at the baud (the transmitter
// empties at its last character, as tcdrain reports on a real line), and
// the script answers it with bytes that arrive at times of its choosing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "link/byte_line.h"

namespace kp36::testing {

class ScriptedLine : public kp36::link::ByteLine {
 public:
  using Bytes = std::vector<std::uint8_t>;
  /// Called for every request with the line, the frame and when its last
  /// character went out; it schedules what comes back with Arrive().
  using Script = std::function<void(ScriptedLine&, const Bytes& frame, Clock::time_point end)>;

  /// `character_us`: one character's time on the wire (0: a request takes
  /// no time, as on a pseudo-terminal).
  explicit ScriptedLine(long character_us) : character_us_(character_us) {}

  void SetScript(Script script) { script_ = std::move(script); }
  /// `bytes` arrive at `at`, the last of them then (a frame's characters
  /// are spread back from it at the baud, so that a frame in progress is
  /// readable in part).
  void Arrive(Clock::time_point at, const Bytes& bytes);
  /// The requests sent so far, as framed.
  const std::vector<Bytes>& sent() const { return sent_; }
  /// Bytes scheduled and not read yet.
  std::size_t unread() const;

  Clock::time_point Now() const override { return now_; }
  void SleepUntil(Clock::time_point until) override;
  bool WaitReadable(Clock::time_point deadline) override;
  long Read(std::uint8_t* into, std::size_t most) override;
  bool Send(const Bytes& bytes, std::string& error) override;
  std::string FailureText() const override { return "the line failed"; }

 private:
  struct Arrival {
    Clock::time_point at;
    std::uint8_t byte;
  };

  long character_us_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  std::deque<Arrival> arrivals_;  // by time
  std::vector<Bytes> sent_;
  Script script_;
};

}  // namespace kp36::testing
