// The device's wall clock: local time in whole seconds.
//
// Production code always reads the local clock; tests may put a clock of
// their own in its place to step across the boundaries of a value query.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kp36 {

using ClockFn = boost::posix_time::ptime (*)();

/// Current local wall-clock time, whole seconds.
boost::posix_time::ptime LocalTimeNow();

/// Replaces the clock (nullptr restores the local clock); returns the old one.
ClockFn SetClockForTesting(ClockFn clock);

}  // namespace kp36
