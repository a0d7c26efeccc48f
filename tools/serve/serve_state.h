// What the polling thread shares with the HTTP threads: the last completed
// round (immutable once published, handed out as a shared pointer) and the
// counters of the link. One mutex guards both; readers copy out and render
// without holding it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/observer.h"
#include "tools/serve/cabinet.h"

namespace kp36ctl::serve {

using Clock = std::chrono::steady_clock;

/// A moment as serve reads it: on the steady clock, which ages and overdue
/// rounds are measured on, and on the wall clock, which the times shown are.
struct Moment {
  Clock::time_point steady;
  double unix = 0;  // seconds since the epoch
};

/// Where serve reads the time. Serve reads the system's clocks; tests move a
/// clock of their own by hand, so that overdue and stale data are reached
/// without waiting for them.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Moment Now() const = 0;
};

/// The system's steady and wall clocks.
const TimeSource& SystemTime();

/// The device's own boundary: value queries answer "数据已超时" from 61
/// seconds after the last completed round on (60 s is still fresh).
inline constexpr double kStaleAfterSeconds = 61.0;
/// How long a request waits for the document of a round that the polling
/// thread has still to render: it does so after the answer under way, or at
/// once between rounds; on a failing line an answer under way can take a
/// timeout and the resynchronising reads (about 5 s at the default timeout).
inline constexpr std::chrono::seconds kDocumentWait{10};

/// Upper bounds of the round duration histogram, in seconds. A paced round
/// at 9600 baud takes 5.7 s; an unpaced one on the virtual cable a few ms.
inline constexpr std::array<double, 11> kDurationBuckets = {0.01, 0.05, 0.1, 0.5, 1, 2.5,
                                                            5,    7.5,  10,  30,  60};

/// A text made from a round when it is first asked for and then kept with
/// it: every thread that asks gets the same text, rendered once.
template <class Text>
class RenderedOnce {
 public:
  template <class Render>
  const Text& Get(Render render) const {
    std::call_once(once_, [&] { text_ = render(); });
    return text_;
  }

 private:
  mutable std::once_flag once_;
  mutable Text text_;
};

/// The value families of a round's exposition.
struct MetricsValues {
  std::string text;
  /// Where each family of `text` begins (its # HELP line), so that the
  /// families of several units can be told apart and merged.
  std::vector<std::size_t> families;
};

/// One completed round: the unit's record read and its alarm reports, and
/// the texts that requests show of them. The polling thread publishes the
/// cabinet only; each text is rendered at the first request that needs it,
/// from this round's cabinet alone, and kept with the round, so that a text
/// is never shown with another round. Immutable once published, but for the
/// texts rendered on demand.
struct Round {
  long number = 0;
  Clock::time_point completed_at;
  double completed_unix = 0;  // wall-clock seconds since the epoch
  Cabinet cabinet;
  std::string name;  // the unit's name, the cabinet label of its metrics
  /// The command 801 text, rendered only when asked for and then kept with
  /// the round (empty when the device gave none); null until then. Set
  /// once, under the state's lock (ServeState::Document, SetDocument).
  mutable std::shared_ptr<const std::string> document;

  /// The round's alarm reports, a JSON array (/alarms).
  const std::string& AlarmsJson() const;
  /// The value families of the exposition, labelled with `name`.
  const MetricsValues& Metrics() const;
  /// The "cabinet" object of /api/state.
  const std::string& PageValues() const;

 private:
  RenderedOnce<std::string> alarms_json_;
  RenderedOnce<MetricsValues> metrics_;
  RenderedOnce<std::string> page_values_;
};

/// The line currents of one round, for the page's chart.
struct CurrentSample {
  double unix_time = 0;
  std::array<double, 6> currents{};  // line A phases A, B, C, then line B
};

/// Line errors by kind, the names of the "kind" label.
enum class ErrorKind : std::uint8_t { kTimeout, kDamaged, kRefused, kOpen };
inline constexpr std::array<const char*, 4> kErrorKindNames = {"timeout", "damaged", "refused",
                                                               "open"};

/// What the shown data are worth, told alike by the page, the metrics, the
/// endpoints and the log.
enum class DataState : std::uint8_t {
  kNoData,   // no round has completed yet
  kFresh,    // the last round completed within the expected time, none failed since
  kTrouble,  // a round failed since, or its next round is overdue: shown values are aging
  kStale     // the last round is 61 s old or older
};
inline constexpr std::array<const char*, 4> kDataStateNames = {"no_data", "fresh", "trouble",
                                                               "stale"};
const char* DataStateName(DataState state);

/// A round is overdue once it has taken, or the shown one is older than, this many expected rounds.
inline constexpr double kOverdueRounds = 2.0;
/// The expected round is never taken as shorter than this: a round of a few
/// ms on a fast line must not turn the page amber at every scheduling hiccup.
inline constexpr double kShortestExpectedRound = 1.0;

/// Requests sent again by why, the names of the "kind" label (the link's
/// retry kinds, in their order).
inline constexpr std::array<const char*, 3> kRetryKindNames = {"timeout", "damaged", "busy"};

struct LinkCounters {
  long completed = 0;
  std::array<long, kRetryKindNames.size()> retries{};
  long abandoned = 0;
  long reopens = 0;
  long opens = 0;  // times the line was opened
  std::array<long, kErrorKindNames.size()> errors{};
  std::array<long, kDurationBuckets.size()> duration_buckets{};  // not cumulative
  long durations = 0;
  double duration_sum = 0;
  double last_duration = 0;
  double last_completed_duration = 0;
  /// One turn of the line: the last rounds of all its units, this one's included.
  double cycle_duration = 0;
  /// The round under way on the line, if any: whether it is this unit's,
  /// since when, and how long the last round of its unit took.
  bool round_under_way = false;
  bool own_round_under_way = false;
  Moment under_way_since;
  double under_way_last = 0;
  std::string last_error;  // valid UTF-8
  ErrorKind last_error_kind = ErrorKind::kTimeout;
  double last_error_unix = 0;
  /// Wall-clock time of the first failure (abandoned round, line that would
  /// not open) since the last completed round; 0 when none.
  double failing_since_unix = 0;
  /// Failures since the last completed round.
  long failures_since_round = 0;
};

struct BuildInfo {
  std::string version;
  std::string revision;
};

struct Snapshot {
  std::shared_ptr<const Round> round;  // null before the first completed round
  LinkCounters link;
  std::string name;        // the unit's name: the cabinet label, its page's title
  std::string connection;  // "RTU /dev/ttyUSB0 9600 8N1 slave 1", valid UTF-8
  BuildInfo build;
  double interval = 0;  // pause between rounds, seconds
  std::vector<CurrentSample> history;
  Clock::time_point started;  // when serve started
  double started_unix = 0;
  Clock::time_point taken;
  double taken_unix = 0;

  /// Seconds since the last completed round; negative when none has.
  double Age() const;
  /// Seconds since the last completed round or, before the first, since serve started.
  double AgeOrUptime() const;
  bool Fresh() const { return round && Age() < kStaleAfterSeconds; }
  /// How long the round under way on the line has taken so far; 0 when none is.
  double UnderWay() const;
  /// What the time between two rounds of this unit is expected to be: the
  /// pause plus a turn of the line (on a line of one unit, its last
  /// completed round), at least kShortestExpectedRound. The round under way
  /// counts for as long as it has taken, if that is longer than its unit's
  /// last one: a slow round of another unit delays this one's next round
  /// without making it late.
  double ExpectedRound() const;
  /// Whether this unit's own next round is late: while it is under way,
  /// once it has taken kOverdueRounds times the unit's last completed round
  /// (at least kShortestExpectedRound); otherwise once the shown round is
  /// older than kOverdueRounds expected rounds.
  bool Overdue() const;
  DataState State() const;
  /// When the trouble began (the first failure since the shown round, else
  /// the time the next round became overdue); 0 outside kTrouble and kStale.
  double TroubleSinceUnix() const;
};

class ServeState {
 public:
  /// Samples of line currents kept for the chart: one a second at most, ten minutes.
  static constexpr std::size_t kHistorySamples = 600;
  static constexpr double kHistorySpacing = 1.0;

  /// `time` outlives the state.
  explicit ServeState(const std::string& connection, BuildInfo build = {}, double interval = 0,
                      const std::string& name = "", const TimeSource& time = SystemTime());

  /// The time on this state's clock.
  Moment Now() const { return time_.Now(); }

  void Opened();
  void Completed(std::shared_ptr<const Round> round, double seconds);
  void Abandoned(ErrorKind kind, const std::string& error, double seconds);
  /// A line error that did not end a round (the line would not open).
  void LineError(ErrorKind kind, const std::string& error);
  void Reopened();
  /// A turn of the line took `seconds` (the rounds of all its units).
  void CycleTook(double seconds);
  /// A round began on the line at `since`: this unit's (`own`) or another's,
  /// whose last round took `last` seconds.
  void RoundUnderWay(bool own, const Moment& since, double last);
  /// No round is under way on the line.
  void NoRoundUnderWay();
  void Retried(std::size_t kind);

  const std::string& name() const { return name_; }
  Snapshot Take() const;

  /// The document of `round`, or of a newer round published meanwhile.
  /// Null while it is still to be rendered: the polling thread is then
  /// asked for it, and renders the document of each round it publishes for
  /// the next kDocumentWait, until someone has taken one. Never blocks.
  std::shared_ptr<const std::string> Document(std::shared_ptr<const Round> round) const;
  /// Whether a document was asked for lately that the last round has not.
  bool DocumentWanted() const;
  /// The polling thread gives `round` its document.
  void SetDocument(const std::shared_ptr<const Round>& round, std::string text);
  /// Called (on the asking thread) when a document is wanted.
  void OnDocumentWanted(std::function<void()> wake) { wake_poller_ = std::move(wake); }
  /// Called (on the polling thread) when a round has got its document.
  void OnDocumentSet(std::function<void()> told) { document_set_ = std::move(told); }

 private:
  void CountDuration(double seconds);
  void NoteError(ErrorKind kind, const std::string& error);

  const TimeSource& time_;
  mutable std::mutex mutex_;
  // Until when the document is wanted (steady clock ticks; 0: not wanted),
  // and whether the last round has its document.
  mutable std::atomic<Clock::rep> wanted_until_{0};
  std::atomic<bool> round_documented_{false};
  std::function<void()> wake_poller_;
  std::function<void()> document_set_;
  const std::string connection_;
  const std::string name_;
  const BuildInfo build_;
  const double interval_;
  const Moment started_;
  std::shared_ptr<const Round> round_;
  LinkCounters link_;
  std::deque<CurrentSample> history_;
};

/// The units of one line as the polling thread polls them, a round of one
/// after the other: tells each unit's state which round is under way and
/// how long a turn of the line takes.
class LineTurns {
 public:
  /// `units` in the order they are polled; not owned.
  explicit LineTurns(std::vector<ServeState*> units);

  /// A round of `units[unit]` begins.
  void Started(std::size_t unit);
  /// The round of `units[unit]` ended (completed or not) after `seconds`.
  void Ended(std::size_t unit, double seconds);

 private:
  // A unit not polled yet is taken to be as slow as the slowest one so far.
  double LastOf(std::size_t unit) const;

  std::vector<ServeState*> units_;
  std::vector<double> last_;  // each unit's last round; -1 before its first
};

/// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(const std::string& text);

}  // namespace kp36ctl::serve
