// What the polling thread shares with the HTTP threads: the last completed
// round (immutable once published, handed out as a shared pointer) and the
// counters of the link. One mutex guards both; readers copy out and render
// without holding it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

/// The device's own boundary: value queries answer "数据已超时" from 61
/// seconds after the last completed round on (60 s is still fresh).
inline constexpr double kStaleAfterSeconds = 61.0;

/// Upper bounds of the round duration histogram, in seconds. A paced round
/// at 9600 baud takes 5.7 s; an unpaced one on the virtual cable a few ms.
inline constexpr std::array<double, 11> kDurationBuckets = {0.01, 0.05, 0.1, 0.5, 1, 2.5,
                                                            5,    7.5,  10,  30,  60};

/// One completed round, with the texts that every request would otherwise
/// render again. Immutable once published, but for `document`.
struct Round {
  long number = 0;
  Clock::time_point completed_at;
  double completed_unix = 0;  // wall-clock seconds since the epoch
  Cabinet cabinet;
  /// The command 801 text, rendered only when asked for and then kept with
  /// the round (empty when the device gave none); null until then. Set
  /// once, under the state's lock (ServeState::Document, SetDocument).
  mutable std::shared_ptr<const std::string> document;
  std::string alarms_json;     // the round's alarm reports, a JSON array
  std::string metrics_values;  // the value families of the exposition
  std::string page_values;     // the "cabinet" object of /api/state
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

struct LinkCounters {
  long completed = 0;
  long abandoned = 0;
  long reopens = 0;
  std::array<long, kErrorKindNames.size()> errors{};
  std::array<long, kDurationBuckets.size()> duration_buckets{};  // not cumulative
  long durations = 0;
  double duration_sum = 0;
  double last_duration = 0;
  std::string last_error;
  double last_error_unix = 0;
};

struct Snapshot {
  std::shared_ptr<const Round> round;  // null before the first completed round
  LinkCounters link;
  std::string connection;  // "RTU /dev/ttyUSB0 9600 8N1 slave 1"
  std::vector<CurrentSample> history;
  Clock::time_point taken;

  /// Seconds since the last completed round; negative when none has.
  double Age() const;
  bool Fresh() const { return round && Age() < kStaleAfterSeconds; }
};

class ServeState {
 public:
  /// Rounds of line currents kept for the chart.
  static constexpr std::size_t kHistoryRounds = 120;

  explicit ServeState(std::string connection) : connection_(std::move(connection)) {}

  void Completed(std::shared_ptr<const Round> round, double seconds);
  void Abandoned(ErrorKind kind, const std::string& error, double seconds);
  /// A line error that did not end a round (the line would not open).
  void LineError(ErrorKind kind, const std::string& error);
  void Reopened();

  Snapshot Take() const;

  /// The document of `round`, or of a newer round published meanwhile:
  /// asks the polling thread for it unless it is there, and waits up to
  /// `seconds`. Null when none came in time.
  std::shared_ptr<const std::string> Document(std::shared_ptr<const Round> round,
                                              double seconds) const;
  /// Whether someone waits for the document of the last round.
  bool DocumentWanted() const { return document_wanted_; }
  /// The polling thread gives `round` its document.
  void SetDocument(const std::shared_ptr<const Round>& round, std::string text);
  /// Called (on the asking thread) when a document is wanted.
  void OnDocumentWanted(std::function<void()> wake) { wake_poller_ = std::move(wake); }

 private:
  void CountDuration(double seconds);
  void NoteError(ErrorKind kind, const std::string& error);

  mutable std::mutex mutex_;
  mutable std::condition_variable document_set_;
  mutable std::atomic<bool> document_wanted_{false};
  std::function<void()> wake_poller_;
  const std::string connection_;
  std::shared_ptr<const Round> round_;
  LinkCounters link_;
  std::deque<CurrentSample> history_;
};

}  // namespace kp36ctl::serve
