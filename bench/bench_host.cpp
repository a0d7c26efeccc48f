#include "bench/bench_host.h"

#include "bench/transport_state.h"

namespace bench {

// Sits between the devices and the user's observer: counts forwarded
// records (completed rounds) and flushes the link after every error.
class BenchHost::Counter : public HostObserver {
 public:
  Counter(BenchHost& host, HostObserver* inner, kp36::link::ModbusLink* link)
      : host_(host), inner_(inner), link_(link) {}

  void OnRefreshStatus() override { Forward(&HostObserver::OnRefreshStatus); }
  void OnReadRegisters(int s, int c) override { Forward(&HostObserver::OnReadRegisters, s, c); }
  void OnWrite(const WriteRequest& w) override { Forward(&HostObserver::OnWrite, w); }
  void OnOpenPort() override { Forward(&HostObserver::OnOpenPort); }
  void OnReset() override { Forward(&HostObserver::OnReset); }
  void OnSendSP(int kind, const unsigned char* data, unsigned int length, bool now) override {
    ++host_.rounds_completed_;
    Forward(&HostObserver::OnSendSP, kind, data, length, now);
  }
  void OnSaveHistory(const unsigned char* d, unsigned int n) override {
    Forward(&HostObserver::OnSaveHistory, d, n);
  }
  void OnAlarm(const AlarmReport& r) override { Forward(&HostObserver::OnAlarm, r); }
  void OnBatchCheck(std::size_t n) override { Forward(&HostObserver::OnBatchCheck, n); }
  void OnPassOn(const PassOn& c) override { Forward(&HostObserver::OnPassOn, c); }
  void OnTransportError(const std::string& what) override {
    if (link_ != nullptr) link_->Refused(what);
    Forward(&HostObserver::OnTransportError, what);
  }

 private:
  template <typename... Params, typename... Args>
  void Forward(void (HostObserver::*call)(Params...), Args&&... args) {
    if (inner_ != nullptr) (inner_->*call)(std::forward<Args>(args)...);
  }

  BenchHost& host_;
  HostObserver* inner_;
  kp36::link::ModbusLink* link_;
};

BenchHost::BenchHost(HostObserver* observer, kp36::link::ModbusLink* link)
    : controller_(std::make_shared<SMDController>()),
      counter_(std::make_unique<Counter>(*this, observer, link)) {
  controller_->observer = counter_.get();
  controller_->link = link;
}

// Defined here because Counter is complete only in this file, and the unique_ptr member needs the
// complete type to delete it.
BenchHost::~BenchHost() = default;

bool BenchHost::Attach(SMDSPDevice& device, unsigned int data_id, const Json::Value& settings) {
  device.Init(controller_, data_id, settings);
  return device.InitSetting(settings);
}

const PendingRequest& BenchHost::pending(const SPModbus& device) const {
  return TransportStateOf(device).pending;
}

const kp36::link::ModbusSettingsReading& BenchHost::transport_settings(
    const SPModbus& device) const {
  return TransportStateOf(device).settings;
}

bool BenchHost::ServeOne(SPModbus& device) {
  TransportState& state = TransportStateOf(device);
  if (state.pending.function == 0) return false;
  kp36::link::ModbusLink* link = controller_->link;
  kp36::link::Pdu& answer = state.answer_pdu;
  std::string error = "no link";
  const kp36::link::LinkStatus status = link != nullptr
                                            ? link->Transact(state.request_pdu, answer, error)
                                            : kp36::link::LinkStatus::kError;
  if (status != kp36::link::LinkStatus::kOk) {
    state.pending = PendingRequest{};
    counter_->OnTransportError(error);
    device.on_error();
    return true;
  }
  device.process(answer.data(), static_cast<unsigned int>(answer.size()));
  return true;
}

int BenchHost::ServeAll(SPModbus& device, int limit) {
  int served = 0;
  while (served < limit && ServeOne(device)) ++served;
  return served;
}

bool BenchHost::PollRound(SPModbus& device, const std::function<void()>& between) {
  const int before = rounds_completed_;
  if (controller_->link != nullptr) controller_->link->BeforeRound();
  device.RefreshStatus();
  // The bound ends a round whose device keeps making requests.
  for (int served = 0; served < 1000 && ServeOne(device); ++served) {
    if (between) between();
  }
  if (controller_->link != nullptr) controller_->link->AfterRound();
  return rounds_completed_ != before;
}

}  // namespace bench
