// The lines serve writes to stderr about its line and data: one at each
// change (line opened, first round, rounds abandoned, line reopened, round
// overdue, data stale, recovered), and while faults go on at most one
// summary a minute. Driven by snapshots taken a few times a second, so it
// sees changes through the counters, however short-lived. A "round
// overdue" is said once until a round completes ("recovered") or the data
// go stale ("data stale"), whatever the state does meanwhile; "recovered"
// is said only after an overdue round, stale data or faults.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/serve/serve_state.h"

namespace kp36ctl::serve {

/// The stamp that begins each of serve's log lines: "2026-12-18T12:02:02Z".
std::string LogStamp(double unix_time);

class StateLog {
 public:
  /// Faults that go on are summarised at most this often.
  static constexpr double kSummaryEvery = 60.0;

  /// `colour`: mark faults red and recoveries green (for a terminal).
  explicit StateLog(bool colour = false) : colour_(colour) {}

  /// The lines for what changed since the last snapshot, each with its time.
  std::vector<std::string> Observe(const Snapshot& snapshot);

 private:
  enum class Tone { kPlain, kFault, kGood };
  void Say(Tone tone, const std::string& text);
  void Faults(const Snapshot& snapshot);

  // What the log has said since the last completed round.
  enum class Episode { kNone, kOverdue, kStale };

  const bool colour_;
  LinkCounters last_;
  Episode episode_ = Episode::kNone;
  double now_ = 0;
  double last_round_unix_ = 0;
  // A run of faults between two completed rounds.
  bool in_faults_ = false;
  bool reopen_said_ = false;     // the line's closing and reopening, once a run
  LinkCounters at_first_fault_;  // the counters before the run began
  double last_fault_line_ = 0;   // when a fault line was last written
  LinkCounters at_fault_line_;   // the counters then
  std::string open_error_said_;  // the failed open said last in this run
  std::vector<std::string> lines_;
};

/// One line when a turn of the line (every unit's round, then the pause
/// between turns) has come to the 61 s after which data are stale, so that
/// every unit's data go stale before its next round; one more when the turn
/// is back within. Watches one unit's snapshots: the turn is the line's.
class TurnLog {
 public:
  explicit TurnLog(bool colour = false) : colour_(colour) {}
  /// `units`: how many units share the line.
  std::vector<std::string> Observe(const Snapshot& snapshot, std::size_t units);

 private:
  const bool colour_;
  bool too_long_ = false;
};

}  // namespace kp36ctl::serve
