// The device's clock, moved by hand: tests, benchmarks and fuzz targets step
// a round's time exactly instead of waiting for the wall clock.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kp36::testing {

/// One process-wide time, as the device's clock is process-wide. Set() puts
/// it in place of the local clock until Restore().
class ManualClock {
 public:
  /// 2024-03-05 07:04:09, where every run starts unless it sets a time.
  static boost::posix_time::ptime Start();

  static void Set(const boost::posix_time::ptime& now);
  static void Advance(long seconds);
  static boost::posix_time::ptime Now();
  /// The local clock again.
  static void Restore();
};

}  // namespace kp36::testing
