/*
 * Keeps scheduled bytes in a queue sorted by arrival time, beside a clock that never runs by
 * itself. Arrive() fills the queue, WaitReadable() moves the clock to the front byte or the
 * deadline, and Read() takes what is due without waiting. Send() moves the clock past the frame
 * before it calls the script.
 */
#include "testkit/scripted_line.h"

#include <algorithm>

namespace kp36::testing {

void ScriptedLine::Arrive(Clock::time_point at, const Bytes& bytes) {
  const auto character = std::chrono::microseconds(character_us_);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const Clock::time_point when = at - static_cast<long>(bytes.size() - 1 - i) * character;
    // upper_bound places a byte behind those of the same time, so a frame keeps its order even
    // when character_us_ is 0.
    const auto place = std::upper_bound(
        arrivals_.begin(), arrivals_.end(), when,
        [](Clock::time_point t, const Arrival& arrival) { return t < arrival.at; });
    arrivals_.insert(place, Arrival{when, bytes[i]});
  }
}

std::size_t ScriptedLine::unread() const { return arrivals_.size(); }

void ScriptedLine::SleepUntil(Clock::time_point until) { now_ = std::max(now_, until); }

bool ScriptedLine::WaitReadable(Clock::time_point deadline) {
  if (!arrivals_.empty() && arrivals_.front().at <= std::max(now_, deadline)) {
    now_ = std::max(now_, arrivals_.front().at);
    return true;
  }
  now_ = std::max(now_, deadline);
  return false;
}

long ScriptedLine::Read(std::uint8_t* into, std::size_t most) {
  long n = 0;
  while (static_cast<std::size_t>(n) < most && !arrivals_.empty() && arrivals_.front().at <= now_) {
    into[n++] = arrivals_.front().byte;
    arrivals_.pop_front();
  }
  return n;
}

bool ScriptedLine::Send(const Bytes& bytes, std::string&) {
  now_ += static_cast<long>(bytes.size()) * std::chrono::microseconds(character_us_);
  sent_.push_back(bytes);
  if (script_) script_(*this, bytes, now_);
  return true;
}

}  // namespace kp36::testing
