#include "tools/serve/poller.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "link/libmodbus_link.h"
#include "tools/ctl_args.h"
#include "unit/command_codes.h"

namespace kp36ctl::serve {
namespace {

constexpr unsigned int kDataId = 1;

std::vector<ServeState*> StatesOf(const std::vector<LineUnit>& units) {
  std::vector<ServeState*> states;
  for (const LineUnit& unit : units) states.push_back(unit.state);
  return states;
}

}  // namespace

// The libmodbus line, noting how the first failed request of a round failed
// and refusing every request once the poller is stopping.
class Poller::WatchedLink : public kp36::link::ModbusLink {
 public:
  explicit WatchedLink(const std::atomic<bool>& stop) : stop_(stop) {}

  kp36::link::LinkStatus Transact(const kp36::link::Pdu& request, kp36::link::Pdu& answer,
                                  std::string& error) override {
    if (stop_) {
      error = "stopping";
      return kp36::link::LinkStatus::kError;
    }
    const kp36::link::LinkStatus status = line_.Transact(request, answer, error);
    if (status != kp36::link::LinkStatus::kOk && !failure_) {
      failure_ =
          status == kp36::link::LinkStatus::kTimeout ? ErrorKind::kTimeout : ErrorKind::kDamaged;
    }
    return status;
  }
  void Flush() override { line_.Flush(); }
  void Refused(const std::string& why) override { line_.Refused(why); }
  void BeforeRound() override { line_.BeforeRound(); }
  void AfterRound() override { line_.AfterRound(); }

  kp36::link::LibmodbusLink& line() { return line_; }
  /// The kind of the first link failure since the last call, if any.
  std::optional<ErrorKind> TakeFailure() { return std::exchange(failure_, std::nullopt); }

 private:
  const std::atomic<bool>& stop_;
  kp36::link::LibmodbusLink line_;
  std::optional<ErrorKind> failure_;
};

Poller::Poller(const Plugin& plugin, const Connection& connection,
               const std::vector<LineUnit>& units, double interval)
    : interval_(interval), link_(std::make_unique<WatchedLink>(stop_)), turns_(StatesOf(units)) {
  for (const LineUnit& unit : units) {
    Json::Value own = connection.device_settings;
    own["modbus"]["slave"] = unit.slave;
    units_.push_back(std::make_unique<Unit>(plugin, link_.get(), unit));
    units_.back()->session.Attach(kDataId, own);
    units_.back()->state.OnDocumentWanted([this] {
      { std::lock_guard<std::mutex> lock(wait_mutex_); }
      wake_.notify_all();
    });
  }
  // The line's retries count for the unit polled.
  link_->line().OnRetry([this](kp36::link::LibmodbusLink::RetryKind kind, const std::string&) {
    if (polling_ != nullptr) polling_->state.Retried(static_cast<std::size_t>(kind));
  });
}

Poller::~Poller() = default;

void Poller::Run() {
  while (!stop_) {
    if (!link_->line().is_open() && !OpenLine()) {
      if (!Wait(backoff_)) break;
      backoff_ = std::min(2 * backoff_, kLastBackoff);
      continue;
    }
    const auto turn_started = Clock::now();
    for (std::size_t i = 0; i < units_.size() && !stop_; ++i) {
      turns_.Started(i);
      turns_.Ended(i, PollOnce(*units_[i]));
      CarryOutWrites();
    }
    if (stop_) break;
    const bool all_failing =
        std::all_of(units_.begin(), units_.end(), [](const std::unique_ptr<Unit>& unit) {
          return unit->abandoned_in_a_row >= kAbandonedBeforeReopen;
        });
    if (all_failing) {
      // A lost line or connection shows as failing rounds of every unit: start
      // it anew, still claimed, so that no other master takes it meanwhile.
      link_->line().CloseKeepingClaim();
      for (const auto& unit : units_) {
        unit->state.Reopened();
        unit->abandoned_in_a_row = 0;
      }
      if (!Wait(backoff_)) break;
      backoff_ = std::min(2 * backoff_, kLastBackoff);
      continue;
    }
    if (!Wait(PaceLeft(turn_started))) break;
  }
  link_->line().Close();
}

bool Poller::OpenUnlessHeld(std::string& error) {
  if (OpenLine() || !link_->line().line_held()) return true;
  error = units_.front()->state.Take().link.last_error;
  return false;
}

void Poller::Stop() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

bool Poller::OpenLine() {
  std::string error;
  Session& first = units_.front()->session;
  if (link_->line().Open(first.host().transport_settings(first.device()), error)) {
    for (const auto& unit : units_) unit->state.Opened();
    return true;
  }
  for (const auto& unit : units_) unit->state.LineError(ErrorKind::kOpen, error);
  return false;
}

double Poller::PollOnce(Unit& unit) {
  link_->line().SetSlave(unit.slave);
  link_->TakeFailure();
  polling_ = &unit;
  const auto start = Clock::now();
  const bool completed = unit.session.PollRound(static_cast<int>(++unit.rounds % 1000000000),
                                                [this] { RenderWantedDocuments(); });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  polling_ = nullptr;
  const std::optional<ErrorKind> failure = link_->TakeFailure();
  if (stop_) return seconds;  // a round cut short by stopping says nothing about the line
  if (completed) {
    unit.abandoned_in_a_row = 0;
    backoff_ = kFirstBackoff;
    Publish(unit, seconds);
    return seconds;
  }
  ++unit.abandoned_in_a_row;
  // An answer that arrived but was refused (exception, wrong length) is no
  // failure of the link itself.
  const std::string& last = unit.observer.last_error();
  const std::string why = last.empty() ? "no answer" : last;
  unit.state.Abandoned(failure.value_or(ErrorKind::kRefused), why, seconds);
  return seconds;
}

void Poller::Publish(Unit& unit, double seconds) {
  auto round = std::make_shared<Round>();
  round->number = unit.rounds;
  const Moment now = unit.state.Now();
  round->completed_at = now.steady;
  round->completed_unix = now.unix;
  round->cabinet = ReadCabinet(unit.observer.last_record(), unit.observer.completed_alarms());
  round->name = unit.state.name();  // its texts are rendered when first asked for
  if (share_ != nullptr) share_->RoundCompleted(unit.slave, unit.observer.last_record());
  unit.published = round;
  unit.published_completion = unit.session.host().rounds_completed();
  unit.state.Completed(std::move(round), seconds);
  RenderWantedDocument(unit);
}

void Poller::RenderWantedDocuments() {
  for (const auto& unit : units_) RenderWantedDocument(*unit);
}

// Each device keeps the record of its own last round, so a unit's document
// can be rendered while another unit's round is under way.
void Poller::RenderWantedDocument(Unit& unit) {
  if (!unit.state.DocumentWanted() || !unit.published ||
      unit.session.host().rounds_completed() != unit.published_completion) {
    return;
  }
  std::string text;
  try {
    text = unit.session.DocumentText();
  } catch (const Failure&) {
    text.clear();  // served as "no document" for this round
  }
  unit.state.SetDocument(unit.published, std::move(text));
}

bool Poller::AnyDocumentWanted() const {
  return std::any_of(units_.begin(), units_.end(), [](const std::unique_ptr<Unit>& unit) {
    return unit->state.DocumentWanted();
  });
}

// A document asked for meanwhile is rendered at once.
// The pace: a turn starts at most once per interval, counted from the start
// of the one before; a turn longer than the interval is followed at once.
double Poller::PaceLeft(Clock::time_point turn_started) const {
  const std::chrono::duration<double> taken = Clock::now() - turn_started;
  return std::max(0.0, interval_ - taken.count());
}

bool Poller::Wait(double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wait_mutex_);
      const bool woken = wake_.wait_until(
          lock, deadline, [&] { return stop_.load() || AnyDocumentWanted() || WritesWaiting(); });
      if (!woken || stop_) return !stop_;
    }
    RenderWantedDocuments();
    CarryOutWrites();
    if (AnyDocumentWanted()) return !stop_;  // a device has no round to render: go on
  }
}

// --- the Modbus TCP server's share -------------------------------------------

void Poller::ShareWith(LineShare* share) {
  share_ = share;
  if (share_ == nullptr) return;
  share_->OnWriteQueued([this] {
    { std::lock_guard<std::mutex> lock(wait_mutex_); }
    wake_.notify_all();
  });
}

void Poller::CarryOutWrites() {
  if (!WritesWaiting()) return;
  share_->CarryOutWrites([this](const LineWrite& write) { return WriteOnLine(write); });
}

// The plug-in's write command to its echo, on the line between two rounds.
WriteOutcome Poller::WriteOnLine(const LineWrite& write) {
  const auto unit = std::find_if(units_.begin(), units_.end(), [&](const std::unique_ptr<Unit>& u) {
    return u->slave == write.slave;
  });
  if (unit == units_.end() || stop_ || !link_->line().is_open()) return WriteOutcome::kNoEcho;
  link_->line().SetSlave(write.slave);
  link_->TakeFailure();
  int status = 0;
  try {
    status = (*unit)->session.Write(write.first, write.values);
  } catch (const Failure&) {
    return WriteOutcome::kWrongEcho;  // the device refused to send it
  }
  const std::optional<ErrorKind> failure = link_->TakeFailure();
  if (status == kp36::kWriteEchoMatched) return WriteOutcome::kEchoed;
  // A damaged or missing answer is no echo; an echo of something else is a wrong one.
  return failure ? WriteOutcome::kNoEcho : WriteOutcome::kWrongEcho;
}

}  // namespace kp36ctl::serve
