/*
 * Collects what is reported about one unit and hands it out as copies. Completed publishes a round
 * and ends a run of failures; Abandoned and LineError extend that run through NoteError; Take
 * copies everything into a Snapshot, whose methods derive age and state as of the moment it was
 * taken. Documents are made on request: Document sets a deadline and wakes the poller,
 * DocumentWanted tells whether one is still due, and SetDocument attaches the text to its round.
 */
#include "tools/serve/serve_state.h"

#include <algorithm>
#include <chrono>

namespace kp36ctl::serve {
namespace {

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

CurrentSample CurrentsOf(const Round& round) {
  CurrentSample sample;
  sample.unix_time = round.completed_unix;
  constexpr int kFirstCurrent = 7;  // formats::kInline: A, B, C phase currents
  for (std::size_t line = 0; line < 2; ++line) {
    for (std::size_t phase = 0; phase < 3; ++phase) {
      // Line B (1), phase C (2) reads values[9] and lands in currents[5].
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
  // C0 and C1 could only start overlong forms of ASCII, so they end at the 0 below, like a stray
  // continuation byte.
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
  // Has to come before the reads of the following bytes: a text ending in E4 BD announces three
  // bytes and has two.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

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
      // Just one byte is skipped, so a good character right after a broken lead survives: E4 41
      // becomes U+FFFD and "A".
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

double Snapshot::Age() const {
  if (!round) return -1;
  return std::chrono::duration<double>(taken - round->completed_at).count();
}

double Snapshot::AgeOrUptime() const {
  return round ? Age() : std::chrono::duration<double>(taken - started).count();
}

double Snapshot::ExpectedRound() const {
  // With a pause of 5 s, a round of 5.7 s and a turn of 12 s this is 17 s, and the round counts as
  // overdue after 34 s.
  return interval +
         std::max({link.last_completed_duration, link.cycle_duration, kShortestExpectedRound});
}

DataState Snapshot::State() const {
  if (!round) return DataState::kNoData;
  const double age = Age();
  // Age is tested before failures, so a failing line whose round is 61 s old reads as stale, not
  // as trouble.
  if (age >= kStaleAfterSeconds) return DataState::kStale;
  if (link.failures_since_round > 0 || age > kOverdueRounds * ExpectedRound()) {
    return DataState::kTrouble;
  }
  return DataState::kFresh;
}

double Snapshot::TroubleSinceUnix() const {
  if (link.failing_since_unix > 0) return link.failing_since_unix;
  const DataState state = State();
  if (state != DataState::kTrouble && state != DataState::kStale) return 0;
  return round->completed_unix + kOverdueRounds * ExpectedRound();
}

ServeState::ServeState(const std::string& connection, BuildInfo build, double interval,
                       const std::string& name)
    : connection_(ValidUtf8(connection)),
      name_(ValidUtf8(name)),
      build_{ValidUtf8(build.version), ValidUtf8(build.revision)},
      interval_(interval),
      started_(Clock::now()),
      started_unix_(UnixNow()) {}

void ServeState::Opened() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++link_.opens;
}

void ServeState::Completed(std::shared_ptr<const Round> round, double seconds) {
  const CurrentSample sample = CurrentsOf(*round);
  std::lock_guard<std::mutex> lock(mutex_);
  round_ = std::move(round);
  ++link_.completed;
  CountDuration(seconds);
  // Set by completed rounds only; Abandoned feeds the histogram but not this duration, which
  // ExpectedRound() reads.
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

void ServeState::Retried(std::size_t kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (kind < link_.retries.size()) ++link_.retries[kind];
}

// `round` must not be null. UnitAnswer in site.cpp calls this only with the round of a snapshot it
// has checked.
std::shared_ptr<const std::string> ServeState::Document(std::shared_ptr<const Round> round) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (round_ && round_->number > round->number) round = round_;
    if (round->document) {
      wanted_until_ = 0;  // taken: no more documents are rendered for it
      return round->document;
    }
    if (round != round_) return nullptr;  // no longer the device's round: no document of it
    wanted_until_ = (Clock::now() + kDocumentWait).time_since_epoch().count();
  }
  // Called after the lock is released: a callback that enters this object again would otherwise
  // deadlock on the non-recursive mutex.
  if (wake_poller_) wake_poller_();
  return nullptr;
}

bool ServeState::DocumentWanted() const {
  return Clock::now().time_since_epoch().count() < wanted_until_ && !round_documented_;
}

void ServeState::SetDocument(const std::shared_ptr<const Round>& round, std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first text stays, because requests may already hold its pointer and UnitAnswer compares
    // documents by pointer.
    if (!round->document) round->document = std::make_shared<const std::string>(std::move(text));
    // The text of a round superseded during rendering leaves the flag down, so the newer round's
    // document stays wanted until the deadline.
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
  snapshot.connection = connection_;
  snapshot.name = name_;
  snapshot.build = build_;
  snapshot.interval = interval_;
  snapshot.started = started_;
  snapshot.started_unix = started_unix_;
  // The clocks are read after the copy, so a round stamped before it was published cannot get a
  // negative Age(), which would read as no round at all.
  snapshot.taken = Clock::now();
  snapshot.taken_unix = UnixNow();
  return snapshot;
}

// The caller holds mutex_. A round of 5.7 s counts in the 7.5 s bucket alone; one above 60 s is in
// no bucket and shows just in the count and the sum.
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

void ServeState::NoteError(ErrorKind kind, const std::string& error) {
  ++link_.errors[static_cast<std::size_t>(kind)];
  link_.last_error = ValidUtf8(error);
  link_.last_error_kind = kind;
  link_.last_error_unix = UnixNow();
  // The old count is compared: the first failure after a completed round fixes the start of the
  // run, and later ones leave it.
  if (link_.failures_since_round++ == 0) link_.failing_since_unix = link_.last_error_unix;
}

}  // namespace kp36ctl::serve
