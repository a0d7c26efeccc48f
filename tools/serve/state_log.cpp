/*
 * Compares each snapshot's link counters with those of the snapshot before and words the
 * differences as log lines. In StateLog::Observe, Faults speaks first, then come the line's
 * closing and opening, and last at most one of a completed round, stale data or an overdue round.
 * Say collects the lines and Observe hands them over. The flags kept between calls stop a
 * condition from being said again at each snapshot, so one object must be given its snapshots in
 * the order they were taken. TurnLog works apart from this and remembers only which side of the
 * stale limit the last turn was on.
 */
#include "tools/serve/state_log.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/serve/endpoints.h"

namespace kp36ctl::serve {
namespace {

constexpr auto kOpen = static_cast<std::size_t>(ErrorKind::kOpen);

// 0.35 gives "350 ms", 2.5 gives "2.5 s" and 61 gives "61 s".
std::string Seconds(double seconds) {
  char text[32];
  if (seconds < 1) {
    std::snprintf(text, sizeof text, "%.0f ms", seconds * 1000);
  } else {
    std::snprintf(text, sizeof text, seconds < 10 ? "%.1f s" : "%.0f s", seconds);
  }
  return text;
}

// "3 abandoned round(s), 0 failed open(s), 1 reopen(s)" from `before` to `now`.
std::string FaultsBetween(const LinkCounters& before, const LinkCounters& now) {
  // Plain differences of running counters, so `before` must be the older set.
  return std::to_string(now.abandoned - before.abandoned) + " abandoned round(s), " +
         std::to_string(now.errors[kOpen] - before.errors[kOpen]) + " failed open(s), " +
         std::to_string(now.reopens - before.reopens) + " reopen(s)";
}

constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";

// "2026-12-18T12:02:02Z kp36ctl serve: TEXT", in `colour` unless that is null.
std::string LogLine(double unix_time, const char* colour, const std::string& text) {
  std::string line = LogStamp(unix_time) + " kp36ctl serve: ";
  if (colour != nullptr) {
    // The reset code ends the colour with the line; the stamp before it stays uncoloured.
    line += colour + text + "\x1b[0m";
  } else {
    line += text;
  }
  return line;
}

}  // namespace

// Stamps the line with now_, which Observe must therefore set before anything is said.
void StateLog::Say(Tone tone, const std::string& text) {
  const char* colour = !colour_ || tone == Tone::kPlain ? nullptr
                       : tone == Tone::kFault           ? kRed
                                                        : kGreen;
  lines_.push_back(LogLine(now_, colour, text));
}

std::vector<std::string> StateLog::Observe(const Snapshot& snapshot) {
  lines_.clear();
  now_ = snapshot.taken_unix;
  const LinkCounters& link = snapshot.link;
  const DataState state = snapshot.State();
  Faults(snapshot);
  if (link.reopens > last_.reopens && !reopen_said_) {
    Say(Tone::kFault, "line closed after rounds abandoned in a row; opening it again");
  }
  if (link.opens > last_.opens && (last_.opens == 0 || !reopen_said_)) {
    Say(Tone::kPlain,
        std::string(last_.opens == 0 ? "line opened: " : "line reopened: ") + snapshot.connection);
    reopen_said_ = last_.opens > 0;
  }
  if (link.completed > last_.completed) {
    // Taken before at_first_fault_ moves up to this round below; afterwards the differences would
    // all be zero.
    const std::string between = FaultsBetween(at_first_fault_, link);
    if (last_.completed == 0) {
      Say(Tone::kGood, "first round completed in " + Seconds(link.last_completed_duration) +
                           (in_faults_ ? " after " + between : ""));
    } else if (in_faults_ || episode_ != Episode::kNone) {
      // last_round_unix_ still holds the round before this one here, so the difference is the
      // whole gap in completed rounds.
      Say(Tone::kGood, "recovered: a round completed " +
                           Seconds(snapshot.round->completed_unix - last_round_unix_) +
                           " after the one before (" + between + " between)");
    }
    in_faults_ = false;
    reopen_said_ = false;
    episode_ = Episode::kNone;
    open_error_said_.clear();
    at_first_fault_ = link;
    last_round_unix_ = snapshot.round->completed_unix;
  } else if (state == DataState::kStale && episode_ != Episode::kStale) {
    Say(Tone::kFault,
        "data stale: no round completed for " + Seconds(snapshot.Age()) + "; values are withheld");
    episode_ = Episode::kStale;
  } else if (state == DataState::kTrouble && link.failures_since_round == 0 &&
             episode_ == Episode::kNone && !in_faults_) {
    // With failures since the last round, the lines from Faults already tell why data are late, so
    // only a round that is late without them gets here.
    const std::string own = link.own_round_under_way ? "its round under way has taken " +
                                                           Seconds(snapshot.UnderWay()) + "; "
                                                     : "";
    Say(Tone::kFault,
        "round overdue: " + own + "the last completed " + Seconds(snapshot.Age()) + " ago");
    episode_ = Episode::kOverdue;
  }
  last_ = link;
  // lines_ is a member, so without the move it would be copied; the clear at the start of the next
  // call makes it usable again.
  return std::move(lines_);
}

// The first fault of a run in full; those after it summed up once a minute.
void StateLog::Faults(const Snapshot& snapshot) {
  const LinkCounters& link = snapshot.link;
  const bool new_fault =
      link.abandoned > last_.abandoned || link.errors[kOpen] > last_.errors[kOpen];
  // A fault already followed by a completed round when the snapshot is taken leaves no failures
  // since that round, and starts no run.
  if (!new_fault || link.failures_since_round == 0) return;
  const bool open = link.last_error_kind == ErrorKind::kOpen;
  // A failed open that says something new (another master holds the line,
  // naming it) is said in full even within a run: it is what to act on.
  const bool new_open_error = open && link.last_error != open_error_said_;
  if (!in_faults_ || new_open_error) {
    in_faults_ = true;
    if (open) open_error_said_ = link.last_error;
    Say(Tone::kFault,
        std::string(open ? "line will not open: " : "round abandoned: ") + link.last_error);
  } else if (now_ - last_fault_line_ >= kSummaryEvery) {
    // Comes only with a new fault, not by a timer. With the last fault line at 100 s and 4
    // abandoned rounds, a fault at 160 s that makes it 9 reports 5 in 60 s.
    Say(Tone::kFault, "still failing: " + FaultsBetween(at_fault_line_, link) + " in " +
                          Seconds(now_ - last_fault_line_) + "; last error: " + link.last_error);
  } else {
    return;
  }
  // Skipped when nothing was said, so the next summary also counts the faults passed over in
  // silence.
  last_fault_line_ = now_;
  at_fault_line_ = link;
}

std::vector<std::string> TurnLog::Observe(const Snapshot& snapshot, std::size_t units) {
  // The next turn starts --interval after this one started, or at once when
  // this one took longer.
  const double turn = std::max(snapshot.link.cycle_duration, snapshot.interval);
  const bool too_long = turn >= kStaleAfterSeconds;
  // Only a crossing of the limit speaks; too_long_ starts false, so a first turn within it gives
  // no line.
  if (too_long == too_long_) return {};
  too_long_ = too_long;
  const std::string takes = "one turn of the line (" + std::to_string(units) +
                            " unit(s), --interval " + Seconds(snapshot.interval) + ") takes " +
                            Seconds(turn);
  if (too_long) {
    return {LogLine(snapshot.taken_unix, colour_ ? kRed : nullptr,
                    takes + ": every unit's data go stale (" + Seconds(kStaleAfterSeconds) +
                        ") before its next round; put fewer units on this line, raise its "
                        "baud or shorten --interval")};
  }
  return {LogLine(
      snapshot.taken_unix, colour_ ? kGreen : nullptr,
      takes + " again, within the " + Seconds(kStaleAfterSeconds) + " after which data go stale")};
}

std::string LogStamp(double unix_time) { return UtcText(unix_time, "%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace kp36ctl::serve
