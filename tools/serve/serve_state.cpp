/*
 * Turns the poller's reports about rounds and line errors into counters, and those into a verdict
 * on how far a unit's data can be relied on. Reports change the shared round, counters and current
 * history under a mutex. Readers take a Snapshot, whose age, lateness and state are computed from
 * its own copies and one moment, so its answers agree with each other. LineTurns tells all units
 * of a line about each round, since one unit's slow round delays the others. Document texts go the
 * other way: a request leaves a deadline and wakes the poller, which later hands the text back.
 */
#include "tools/serve/serve_state.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "tools/serve/metrics.h"
#include "tools/serve/page_state.h"

namespace kp36ctl::serve {
namespace {

class SystemClocks : public TimeSource {
 public:
  Moment Now() const override {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    return {Clock::now(), std::chrono::duration<double>(wall).count()};
  }
};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The longest this unit's own round may take before it is late.
double OwnRoundLimit(const LinkCounters& link) {
  // With a last completed round of 6 s the limit is 12 s; with one of 5 ms the floor of 1 s
  // applies and the limit is 2 s.
  return kOverdueRounds * std::max(link.last_completed_duration, kShortestExpectedRound);
}

CurrentSample CurrentsOf(const Round& round) {
  CurrentSample sample;
  sample.unix_time = round.completed_unix;
  constexpr int kFirstCurrent = 7;  // formats::kInline: A, B, C phase currents
  for (std::size_t line = 0; line < 2; ++line) {
    for (std::size_t phase = 0; phase < 3; ++phase) {
      sample.currents[3 * line + phase] = round.cabinet.lines[line].values[kFirstCurrent + phase];
    }
  }
  return sample;
}

// The length of the UTF-8 sequence at `at` (1 to 4), 0 when it is none.
std::size_t SequenceLength(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte (overlong forms, surrogates, > U+10FFFF)
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read: a sequence cut off by the end of the text
  // counts as invalid.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

const TimeSource& SystemTime() {
  static const SystemClocks clocks;
  return clocks;
}

const char* DataStateName(DataState state) {
  return kDataStateNames[static_cast<std::size_t>(state)];
}

std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = SequenceLength(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E4
      // BD 41 becomes two replacement characters and then "A".
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

const std::string& Round::AlarmsJson() const {
  return alarms_json_.Get([this] { return serve::AlarmsJson(cabinet); });
}

const MetricsValues& Round::Metrics() const {
  return metrics_.Get([this] {
    MetricsValues values;
    values.text = CabinetMetrics(cabinet, name, &values.families);
    values.text.shrink_to_fit();  // kept with the round: not the writer's room for any cabinet
    return values;
  });
}

const std::string& Round::PageValues() const {
  return page_values_.Get([this] { return CabinetJson(cabinet); });
}

double Snapshot::Age() const {
  if (!round) return -1;
  return Seconds(taken - round->completed_at);
}

double Snapshot::AgeOrUptime() const { return round ? Age() : Seconds(taken - started); }

double Snapshot::UnderWay() const {
  return link.round_under_way ? std::max(0.0, Seconds(taken - link.under_way_since.steady)) : 0;
}

double Snapshot::ExpectedRound() const {
  // The unit under way has its last duration in the cycle already, so that share is swapped for
  // the longer of it and the time taken so far. With a cycle of 12 s, a last round of 6 s and 10 s
  // under way, the turn is 12 - 6 + 10 = 16 s.
  const double turn = link.round_under_way ? link.cycle_duration - link.under_way_last +
                                                 std::max(link.under_way_last, UnderWay())
                                           : link.cycle_duration;
  // --interval counts from the start of a turn: a turn shorter than it
  // waits out the rest, a longer one starts the next at once.
  return std::max({interval, link.last_completed_duration, turn, kShortestExpectedRound});
}

bool Snapshot::Overdue() const {
  if (!round) return false;
  // While this unit is being polled only its own round is judged; the age of the shown round
  // counts again once that round has ended.
  if (link.own_round_under_way) return UnderWay() > OwnRoundLimit(link);
  return Age() > kOverdueRounds * ExpectedRound();
}

DataState Snapshot::State() const {
  if (!round) return DataState::kNoData;
  // Age is tested before failures, so a failing unit moves from trouble to stale at 61 s.
  if (Age() >= kStaleAfterSeconds) return DataState::kStale;
  if (link.failures_since_round > 0 || Overdue()) return DataState::kTrouble;
  return DataState::kFresh;
}

double Snapshot::TroubleSinceUnix() const {
  if (link.failing_since_unix > 0) return link.failing_since_unix;
  const DataState state = State();
  if (state != DataState::kTrouble && state != DataState::kStale) return 0;
  if (link.own_round_under_way) return link.under_way_since.unix + OwnRoundLimit(link);
  // The round is not null here, as State() gives kTrouble or kStale only with one. A round
  // completed at 1000 with 6 s expected became overdue at 1012.
  return round->completed_unix + kOverdueRounds * ExpectedRound();
}

ServeState::ServeState(const std::string& connection, BuildInfo build, double interval,
                       const std::string& name, const TimeSource& time)
    : time_(time),
      connection_(ValidUtf8(connection)),
      name_(ValidUtf8(name)),
      build_{ValidUtf8(build.version), ValidUtf8(build.revision)},
      interval_(interval),
      started_(time.Now()) {}

void ServeState::Opened() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++link_.opens;
}

void ServeState::Completed(std::shared_ptr<const Round> round, double seconds) {
  // Taken before the lock to keep it short, and before the round is moved from below.
  const CurrentSample sample = CurrentsOf(*round);
  std::lock_guard<std::mutex> lock(mutex_);
  round_ = std::move(round);
  ++link_.completed;
  CountDuration(seconds);
  // Set by completed rounds only, so an abandoned round that ran into timeouts does not raise the
  // limit for the next one.
  link_.last_completed_duration = seconds;
  link_.failing_since_unix = 0;
  link_.failures_since_round = 0;
  if (history_.empty() || sample.unix_time - history_.back().unix_time >= kHistorySpacing) {
    history_.push_back(sample);
  }
  while (history_.size() > kHistorySamples) history_.pop_front();
  round_documented_ = false;  // a document wanted is now this round's
}

void ServeState::Abandoned(ErrorKind kind, const std::string& error, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++link_.abandoned;
  CountDuration(seconds);
  NoteError(kind, error);
}

void ServeState::LineError(ErrorKind kind, const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  NoteError(kind, error);
}

void ServeState::Reopened() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++link_.reopens;
}

void ServeState::CycleTook(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_.cycle_duration = seconds;
}

void ServeState::RoundUnderWay(bool own, const Moment& since, double last) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_.round_under_way = true;
  link_.own_round_under_way = own;
  link_.under_way_since = since;
  link_.under_way_last = last;
}

// The start and last duration stay as they were; readers look at the flags before using them.
void ServeState::NoRoundUnderWay() {
  std::lock_guard<std::mutex> lock(mutex_);
  link_.round_under_way = false;
  link_.own_round_under_way = false;
}

void ServeState::Retried(std::size_t kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A kind beyond the named ones is ignored rather than counted outside the array.
  if (kind < link_.retries.size()) ++link_.retries[kind];
}

std::shared_ptr<const std::string> ServeState::Document(std::shared_ptr<const Round> round) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (round_ && round_->number > round->number) round = round_;
    if (round->document) {
      wanted_until_ = 0;  // taken: no more documents are rendered for it
      return round->document;
    }
    if (round != round_) return nullptr;  // no longer the device's round: no document of it
    // Each further request moves the deadline on. It is measured on the real steady clock, not on
    // the state's TimeSource, and DocumentWanted compares with the same clock.
    wanted_until_ = (Clock::now() + kDocumentWait).time_since_epoch().count();
  }
  // Called after the lock is released, so that the callback may itself use this state without
  // deadlock.
  if (wake_poller_) wake_poller_();
  return nullptr;
}

bool ServeState::DocumentWanted() const {
  return Clock::now().time_since_epoch().count() < wanted_until_ && !round_documented_;
}

void ServeState::SetDocument(const std::shared_ptr<const Round>& round, std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A document once set is not replaced, so later requests for the round get the same text.
    if (!round->document) round->document = std::make_shared<const std::string>(std::move(text));
    // A document for an older round leaves the flag alone, so the current round's is still wanted.
    if (round == round_) round_documented_ = true;
  }
  if (document_set_) document_set_();
}

Snapshot ServeState::Take() const {
  Snapshot snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.round = round_;
    snapshot.link = link_;
    snapshot.history.assign(history_.begin(), history_.end());
  }
  // These members are const from construction on and need no lock.
  snapshot.connection = connection_;
  snapshot.name = name_;
  snapshot.build = build_;
  snapshot.interval = interval_;
  snapshot.started = started_.steady;
  snapshot.started_unix = started_.unix;
  // Read after the copy, so the snapshot's moment is not earlier than the publishing of the round
  // in it.
  const Moment now = time_.Now();
  snapshot.taken = now.steady;
  snapshot.taken_unix = now.unix;
  return snapshot;
}

// The caller holds the mutex. Only the first bucket that fits is counted: 5.7 s goes to the one up
// to 7.5. A duration above 60 s is in no bucket, but still in the sum and the count.
void ServeState::CountDuration(double seconds) {
  link_.last_duration = seconds;
  link_.duration_sum += seconds;
  ++link_.durations;
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    if (seconds <= kDurationBuckets[i]) {
      ++link_.duration_buckets[i];
      break;
    }
  }
}

// The caller holds the mutex.
void ServeState::NoteError(ErrorKind kind, const std::string& error) {
  ++link_.errors[static_cast<std::size_t>(kind)];
  link_.last_error = ValidUtf8(error);
  link_.last_error_kind = kind;
  link_.last_error_unix = time_.Now().unix;
  // Only the first failure after a completed round sets the time: failures at 100, 110 and 120
  // leave it at 100 until Completed clears it.
  if (link_.failures_since_round++ == 0) link_.failing_since_unix = link_.last_error_unix;
}

LineTurns::LineTurns(std::vector<ServeState*> units)
    : units_(std::move(units)), last_(units_.size(), -1.0) {}

double LineTurns::LastOf(std::size_t unit) const {
  // With last rounds of 6, -1 and 9 s the second unit is taken as 9. Before any round has ended
  // the result is -1.
  return last_[unit] >= 0 ? last_[unit] : *std::max_element(last_.begin(), last_.end());
}

void LineTurns::Started(std::size_t unit) {
  const Moment since = units_[unit]->Now();
  // The -1 of a line without any ended round becomes 0. Otherwise this is the same share that
  // Ended added to the turn, which ExpectedRound relies on when it subtracts it.
  const double last = std::max(0.0, LastOf(unit));
  for (std::size_t i = 0; i < units_.size(); ++i) units_[i]->RoundUnderWay(i == unit, since, last);
}

void LineTurns::Ended(std::size_t unit, double seconds) {
  // Stored before the sum, so at least one duration is known and no -1 gets into the turn. With
  // three units, a first round of 6 s gives 18; a second of 9 s gives 6 + 9 + 9 = 24.
  last_[unit] = seconds;
  double turn = 0;
  for (std::size_t i = 0; i < units_.size(); ++i) turn += LastOf(i);
  for (ServeState* state : units_) {
    state->CycleTook(turn);
    state->NoRoundUnderWay();
  }
}

}  // namespace kp36ctl::serve
