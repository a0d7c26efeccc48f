/*
 * Keeps one manual time for the whole process and hands kp36 a function that reads it, and joins a
 * simulated unit to the host by a link that answers within the call. Setting or advancing the time
 * installs that function. Destroying the fixture removes it, but the stored time stays as the last
 * test left it.
 */
#include "tests/support/device_fixture.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/clock.h"

namespace kp36::testing {
namespace {

boost::posix_time::ptime g_manual_now(boost::gregorian::date(2024, 3, 5),
                                      boost::posix_time::hours(7) +
                                          boost::posix_time::minutes(4) +
                                          boost::posix_time::seconds(9));

}  // namespace

void ManualClock::Set(const boost::posix_time::ptime& now) {
  g_manual_now = now;
  kp36::SetClockForTesting(&ManualClock::Now);
}

// Goes through Set, so advancing also installs the manual clock: from the initial 07:04:09,
// Advance(60) gives 07:05:09.
void ManualClock::Advance(long seconds) { Set(g_manual_now + boost::posix_time::seconds(seconds)); }

boost::posix_time::ptime ManualClock::Now() { return g_manual_now; }

DeviceTest::DeviceTest()
    : link([this](const bench::Pdu& request, bench::Pdu& answer) {
        answer = unit.Handle(request);
        return bench::LinkStatus::kOk;
      }),
      host(&observer, &link) {}

DeviceTest::~DeviceTest() { kp36::SetClockForTesting(nullptr); }

bool DeviceTest::Configure(const Json::Value& settings) {
  return host.Attach(device, kDataId, settings);
}

void DeviceTest::FillUnitWithAddressPattern() {
  for (int address = 0; address < sim::UnitModel::kRegisters; ++address) {
    unit.Set(address, PatternValue(address));
  }
}

}  // namespace kp36::testing
