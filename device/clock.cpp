/*
 * Local time comes through one atomic function pointer, which can be swapped while other threads
 * read it.
 */
#include "device/clock.h"

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace kp36 {
namespace {

boost::posix_time::ptime LocalClock() { return boost::posix_time::second_clock::local_time(); }

std::atomic<ClockFn> g_clock{&LocalClock};

}  // namespace

boost::posix_time::ptime LocalTimeNow() { return g_clock.load(std::memory_order_relaxed)(); }

ClockFn SetClockForTesting(ClockFn clock) {
  // LocalTimeNow calls the pointer unchecked, so null must never be stored.
  return g_clock.exchange(clock != nullptr ? clock : &LocalClock);
}

}  // namespace kp36
