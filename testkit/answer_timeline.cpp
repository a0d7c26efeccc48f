#include "testkit/answer_timeline.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace kp36::testing {
namespace {

using Clock = AnswerTimeline::Clock;

std::string MsAfter(const AnswerTimeline::Moment& at, Clock::time_point from) {
  if (!at) return "never";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms",
                std::chrono::duration<double, std::milli>(*at - from).count());
  return text;
}

}  // namespace

bool AnswerTimeline::DeliveredAfter(Clock::duration timeout) const {
  return delivered && *delivered > sent + timeout;
}

std::string AnswerTimeline::Text(Clock::duration timeout) const {
  return "request sent at 0 ms, taken by the cable at " + MsAfter(request_taken, sent) +
         ", handed to the unit at " + MsAfter(request_handed, sent) + "; the unit had it at " +
         MsAfter(received, sent) + " and began to answer at " + MsAfter(answering, sent) +
         "; the answer taken by the cable at " + MsAfter(answer_taken, sent) +
         ", handed whole to the master at " + MsAfter(delivered, sent) +
         "; the master waited until " + MsAfter(sent + timeout, sent);
}

// The unit's latest frame that is the request; one received well before
// the request went out is an earlier one alike (the request itself was not
// received). The bytes the unit writes after it began to answer are the
// answer's first: the chunks carried from then on hold it, whole once they
// have carried as many bytes. (A chunk may also hold bytes written before,
// which can only make the answer seem earlier.)
AnswerTimeline TimelineOf(Clock::time_point sent, const RequestMatch& is_request,
                          const sim::VirtualCable& cable, const sim::UnitServer& unit) {
  constexpr auto kBeforeSent = std::chrono::milliseconds(50);  // tcdrain returns after the write
  AnswerTimeline timeline;
  timeline.sent = sent;
  const std::vector<sim::AnsweredRequest> requests = unit.answered();
  auto request = std::find_if(requests.rbegin(), requests.rend(),
                              [&](const sim::AnsweredRequest& r) { return is_request(r.request); });
  if (request == requests.rend() || request->received < sent - kBeforeSent) return timeline;
  timeline.received = request->received;
  const std::vector<sim::CarriedChunk> chunks = cable.carried();
  for (const sim::CarriedChunk& chunk : chunks) {
    if (!chunk.to_unit || chunk.taken > *timeline.received) continue;
    timeline.request_taken = chunk.taken;  // the last one before the unit had it
    timeline.request_handed = chunk.delivered;
  }
  if (request->answer_bytes == 0) return timeline;
  timeline.answering = request->answering;
  std::size_t carried = 0;
  for (const sim::CarriedChunk& chunk : chunks) {
    if (chunk.to_unit || chunk.taken < *timeline.answering) continue;
    if (!timeline.answer_taken) timeline.answer_taken = chunk.taken;
    carried += chunk.bytes;
    if (carried >= request->answer_bytes) {
      timeline.delivered = chunk.delivered;
      break;
    }
  }
  return timeline;
}

AnswerTimeline AwaitTimeline(Clock::time_point sent, const RequestMatch& is_request,
                             const sim::VirtualCable& cable, const sim::UnitServer& unit,
                             Clock::duration most) {
  const Clock::time_point give_up = Clock::now() + most;
  for (;;) {
    AnswerTimeline timeline = TimelineOf(sent, is_request, cable, unit);
    if (timeline.delivered || Clock::now() >= give_up) return timeline;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kp36::testing
