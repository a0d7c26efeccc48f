/*
 * Holds one settable time and gives the device a function that returns it in place of the local
 * clock.
 */
#include "testkit/manual_clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/clock.h"

namespace kp36::testing {
namespace {

boost::posix_time::ptime g_now = ManualClock::Start();

}  // namespace

boost::posix_time::ptime ManualClock::Start() {
  return boost::posix_time::ptime(
      boost::gregorian::date(2024, 3, 5),
      boost::posix_time::hours(7) + boost::posix_time::minutes(4) + boost::posix_time::seconds(9));
}

void ManualClock::Set(const boost::posix_time::ptime& now) {
  g_now = now;
  kp36::SetClockForTesting(&ManualClock::Now);
}

// Goes through Set, so it also installs the manual clock.
void ManualClock::Advance(long seconds) { Set(g_now + boost::posix_time::seconds(seconds)); }

boost::posix_time::ptime ManualClock::Now() { return g_now; }

// g_now keeps its value; a later Advance carries on from there.
void ManualClock::Restore() { kp36::SetClockForTesting(nullptr); }

}  // namespace kp36::testing
