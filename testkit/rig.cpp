#include "testkit/rig.h"

namespace kp36::testing {

Rig::Rig(bench::HostObserver* observer, bench::ModbusLink* other_link)
    : link([this](const bench::Pdu& request, bench::Pdu& answer) {
        return Answer(request, answer);
      }),
      host(observer, other_link != nullptr ? other_link : &link) {}

bool Rig::Attach(const Json::Value& settings) { return host.Attach(device, kDataId, settings); }

void Rig::FillUnit(const std::function<std::uint16_t(int address)>& pattern) {
  for (int address = 0; address < sim::UnitModel::kRegisters; ++address) {
    unit.Set(address, pattern(address));
  }
}

bench::LinkStatus Rig::Answer(const bench::Pdu& request, bench::Pdu& answer) {
  answer = unit.Handle(request);
  return bench::LinkStatus::kOk;
}

}  // namespace kp36::testing
