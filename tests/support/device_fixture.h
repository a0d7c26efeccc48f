// One KP36HW7260 in a recording bench host, with an in-process simulated
// unit behind its Modbus link. Reset for every test.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "bench/bench_host.h"
#include "bench/observer.h"
#include "device/kp36hw7260.h"
#include "sim/unit_model.h"

namespace kp36::testing {

/// A fixed clock that tests move by hand.
class ManualClock {
 public:
  static void Set(const boost::posix_time::ptime& now);
  static void Advance(long seconds);
  static boost::posix_time::ptime Now();
};

class DeviceTest : public ::testing::Test {
 protected:
  static constexpr unsigned int kDataId = 4711;

  DeviceTest();
  ~DeviceTest() override;

  /// Attaches the device with `settings` (an empty object by default).
  bool Configure(const Json::Value& settings = Json::Value(Json::objectValue));

  /// A whole polling round through the link; true when it completed.
  bool PollRound() { return host.PollRound(device); }

  /// Gives every register of the simulated unit a value derived from its
  /// number, so that any misplaced block shows.
  void FillUnitWithAddressPattern();
  static std::uint16_t PatternValue(int address) {
    return static_cast<std::uint16_t>(address * 7 + 3);
  }

  sim::UnitModel unit;
  bench::InProcessLink link;
  bench::RecordingObserver observer;
  bench::BenchHost host;
  KP36HW7260 device;
};

}  // namespace kp36::testing
