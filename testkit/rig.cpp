/*
 * Joins a simulated unit, an in-process link, a host and a device: what the host sends comes back
 * through Answer(), which has the unit reply, unless another link was given.
 */
#include "testkit/rig.h"

namespace kp36::testing {

Rig::Rig(bench::HostObserver* observer, kp36::link::ModbusLink* other_link)
    : link([this](const kp36::link::Pdu& request, kp36::link::Pdu& answer) {
        return Answer(request, answer);
      }),
      host(observer, other_link != nullptr ? other_link : &link) {}

bool Rig::Attach(const Json::Value& settings) { return host.Attach(device, kDataId, settings); }

void Rig::FillUnit(const std::function<std::uint16_t(int address)>& pattern) {
  for (int address = 0; address < sim::UnitModel::kRegisters; ++address) {
    unit.Set(address, pattern(address));
  }
}

kp36::link::LinkStatus Rig::Answer(const kp36::link::Pdu& request, kp36::link::Pdu& answer) {
  answer = unit.Handle(request);
  // Never a link error; a test that needs one supplies its own link.
  return kp36::link::LinkStatus::kOk;
}

}  // namespace kp36::testing
