#include "tools/serve/serve_state.h"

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
      sample.currents[3 * line + phase] = round.cabinet.lines[line].values[kFirstCurrent + phase];
    }
  }
  return sample;
}

}  // namespace

double Snapshot::Age() const {
  if (!round) return -1;
  return std::chrono::duration<double>(taken - round->completed_at).count();
}

void ServeState::Completed(std::shared_ptr<const Round> round, double seconds) {
  const CurrentSample sample = CurrentsOf(*round);
  std::lock_guard<std::mutex> lock(mutex_);
  round_ = std::move(round);
  ++link_.completed;
  CountDuration(seconds);
  history_.push_back(sample);
  while (history_.size() > kHistoryRounds) history_.pop_front();
  document_set_.notify_all();  // whoever waits for a document now waits for this round's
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

std::shared_ptr<const std::string> ServeState::Document(std::shared_ptr<const Round> round,
                                                        double seconds) const {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (round_ && round_->number > round->number) round = round_;
    if (round->document) return round->document;
    if (round != round_) return nullptr;  // no longer the device's round: no document of it
    if (!document_wanted_.exchange(true) && wake_poller_) wake_poller_();
    if (document_set_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return round->document;
    }
  }
}

void ServeState::SetDocument(const std::shared_ptr<const Round>& round, std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!round->document) round->document = std::make_shared<const std::string>(std::move(text));
    if (round == round_) document_wanted_ = false;
  }
  document_set_.notify_all();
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
  snapshot.taken = Clock::now();
  return snapshot;
}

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
  link_.last_error = error;
  link_.last_error_unix = UnixNow();
}

}  // namespace kp36ctl::serve
