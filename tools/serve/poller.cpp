#include "tools/serve/poller.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "link/libmodbus_link.h"
#include "tools/ctl_args.h"
#include "tools/serve/metrics.h"
#include "tools/serve/page_state.h"

namespace kp36ctl::serve {
namespace {

constexpr unsigned int kDataId = 1;

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The libmodbus line, noting how the first failed request of a round failed
// and refusing every request once the poller is stopping.
class Poller::WatchedLink : public bench::ModbusLink {
 public:
  explicit WatchedLink(const std::atomic<bool>& stop) : stop_(stop) {}

  bench::LinkStatus Transact(const bench::Pdu& request, bench::Pdu& answer,
                             std::string& error) override {
    if (stop_) {
      error = "stopping";
      return bench::LinkStatus::kError;
    }
    const bench::LinkStatus status = line_.Transact(request, answer, error);
    if (status != bench::LinkStatus::kOk && !failure_) {
      failure_ = status == bench::LinkStatus::kTimeout ? ErrorKind::kTimeout : ErrorKind::kDamaged;
    }
    return status;
  }
  void Flush() override { line_.Flush(); }
  void BeforeRound() override { line_.BeforeRound(); }
  void AfterRound() override { line_.AfterRound(); }

  bench::LibmodbusLink& line() { return line_; }
  /// The kind of the first link failure since the last call, if any.
  std::optional<ErrorKind> TakeFailure() { return std::exchange(failure_, std::nullopt); }

 private:
  const std::atomic<bool>& stop_;
  bench::LibmodbusLink line_;
  std::optional<ErrorKind> failure_;
};

Poller::Poller(const Plugin& plugin, const Json::Value& settings, ServeState& state,
               double interval)
    : state_(state),
      interval_(interval),
      link_(std::make_unique<WatchedLink>(stop_)),
      session_(plugin, link_.get(), observer_) {
  session_.Attach(kDataId, settings);
  link_->line().OnRetry([this](bench::LibmodbusLink::RetryKind kind, const std::string&) {
    state_.Retried(static_cast<std::size_t>(kind));
  });
  state_.OnDocumentWanted([this] {
    { std::lock_guard<std::mutex> lock(wait_mutex_); }
    wake_.notify_all();
  });
}

Poller::~Poller() = default;

std::string Poller::Describe() {
  bench::ModbusSettings settings;
  std::string error;
  bench::ParseModbusSettings(session_.host().transport_settings(session_.device()), settings,
                             error);
  return settings.Describe();
}

void Poller::Run() {
  while (!stop_) {
    if (!link_->line().is_open() && !OpenLine()) {
      if (!Wait(backoff_)) break;
      backoff_ = std::min(2 * backoff_, kLastBackoff);
      continue;
    }
    PollOnce();
    if (abandoned_in_a_row_ >= kAbandonedBeforeReopen) {
      // A lost device or connection shows as failing rounds: start the line anew.
      link_->line().Close();
      state_.Reopened();
      abandoned_in_a_row_ = 0;
      if (!Wait(backoff_)) break;
      backoff_ = std::min(2 * backoff_, kLastBackoff);
      continue;
    }
    if (interval_ > 0 && !Wait(interval_)) break;
  }
  link_->line().Close();
}

bool Poller::OpenUnlessHeld(std::string& error) {
  if (OpenLine() || !link_->line().line_held()) return true;
  error = state_.Take().link.last_error;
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
  if (link_->line().Open(session_.host().transport_settings(session_.device()), error)) {
    state_.Opened();
    return true;
  }
  state_.LineError(ErrorKind::kOpen, error);
  return false;
}

void Poller::PollOnce() {
  const auto start = Clock::now();
  const bool completed = session_.PollRound(static_cast<int>(++rounds_ % 1000000000),
                                            [this] { RenderWantedDocument(); });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::optional<ErrorKind> failure = link_->TakeFailure();
  if (stop_) return;  // a round cut short by stopping says nothing about the line
  if (completed) {
    abandoned_in_a_row_ = 0;
    backoff_ = kFirstBackoff;
    Publish(seconds);
    return;
  }
  ++abandoned_in_a_row_;
  // An answer that arrived but was refused (exception, wrong length) is no
  // failure of the link itself.
  const std::string why = observer_.last_error().empty() ? "no answer" : observer_.last_error();
  state_.Abandoned(failure.value_or(ErrorKind::kRefused), why, seconds);
}

void Poller::Publish(double seconds) {
  auto round = std::make_shared<Round>();
  round->number = rounds_;
  round->completed_at = Clock::now();
  round->completed_unix = UnixNow();
  round->cabinet = ReadCabinet(observer_.last_record(), observer_.completed_alarms());
  round->alarms_json = AlarmsJson(round->cabinet);
  round->metrics_values = CabinetMetrics(round->cabinet);
  round->page_values = CabinetJson(round->cabinet);
  published_ = round;
  published_completion_ = session_.host().rounds_completed();
  state_.Completed(std::move(round), seconds);
  RenderWantedDocument();
}

void Poller::RenderWantedDocument() {
  if (!state_.DocumentWanted() || !published_ ||
      session_.host().rounds_completed() != published_completion_) {
    return;
  }
  std::string text;
  try {
    text = session_.DocumentText();
  } catch (const Failure&) {
    text.clear();  // served as "no document" for this round
  }
  state_.SetDocument(published_, std::move(text));
}

// A document asked for meanwhile is rendered at once.
bool Poller::Wait(double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wait_mutex_);
      const bool woken =
          wake_.wait_until(lock, deadline, [&] { return stop_.load() || state_.DocumentWanted(); });
      if (!woken || stop_) return !stop_;
    }
    RenderWantedDocument();
    if (state_.DocumentWanted()) return !stop_;  // the device has no round to render: go on
  }
}

}  // namespace kp36ctl::serve
