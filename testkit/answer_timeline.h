// Where the time of one request on the virtual serial cable went: when the
// master sent it, when the cable's pump took it and handed it on, when the
// unit had it and had answered, and when the answer reached the master's
// end. From the times the cable and the unit server keep, so that a test
// can tell an answer the machine delivered late (a thread of the cable or
// the unit descheduled) from one the link lost, and say which it saw.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"

namespace kp36::testing {

struct AnswerTimeline {
  using Clock = std::chrono::steady_clock;
  using Moment = std::optional<Clock::time_point>;  // empty: not (yet) seen

  Clock::time_point sent;  // the master wrote the request
  Moment request_taken;    // the cable took it off the master's end
  Moment request_handed;   // and had handed it to the unit's end
  Moment received;         // the unit had it whole
  Moment answering;        // the unit began to write its answer
  Moment answer_taken;     // the cable took its first bytes off the unit's end
  Moment delivered;        // and had handed the last of them to the master's end

  /// The answer reached the master's end later than `timeout` after the
  /// request went out: late for a reason outside the master, which had
  /// waited `timeout`.
  bool DeliveredAfter(Clock::duration timeout) const;
  /// Every moment, in milliseconds after the request went out, and the
  /// master's deadline.
  std::string Text(Clock::duration timeout) const;
};

/// Which frame the request was (the unit keeps every frame it received).
using RequestMatch = std::function<bool(const sim::Bytes& frame)>;

/// The timeline of the request `is_request` picks, sent at `sent`.
AnswerTimeline TimelineOf(AnswerTimeline::Clock::time_point sent, const RequestMatch& is_request,
                          const sim::VirtualCable& cable, const sim::UnitServer& unit);
/// The same, waiting up to `most` for the answer to reach the master's end.
AnswerTimeline AwaitTimeline(AnswerTimeline::Clock::time_point sent, const RequestMatch& is_request,
                             const sim::VirtualCable& cable, const sim::UnitServer& unit,
                             AnswerTimeline::Clock::duration most);

}  // namespace kp36::testing
