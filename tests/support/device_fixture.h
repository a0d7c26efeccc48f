// The GoogleTest fixture over the support library's rig: one KP36HW7260 in
// a recording bench host, with an in-process simulated unit behind its
// Modbus link. Reset for every test.
#pragma once

#include <gtest/gtest.h>

#include "bench/observer.h"
#include "testkit/manual_clock.h"
#include "testkit/rig.h"

namespace kp36::testing {

class DeviceTest : public ::testing::Test {
 protected:
  static constexpr unsigned int kDataId = Rig::kDataId;

  DeviceTest() = default;
  ~DeviceTest() override { ManualClock::Restore(); }

  /// Attaches the device with `settings` (an empty object by default).
  bool Configure(const Json::Value& settings = Json::Value(Json::objectValue)) {
    return rig.Attach(settings);
  }

  /// A whole polling round through the link; true when it completed.
  bool PollRound() { return rig.PollRound(); }

  /// Gives every register of the simulated unit a value derived from its
  /// number, so that any misplaced block shows.
  void FillUnitWithAddressPattern() { rig.FillUnit(&PatternValue); }
  static std::uint16_t PatternValue(int address) {
    return static_cast<std::uint16_t>(address * 7 + 3);
  }

  bench::RecordingObserver observer;
  Rig rig{&observer};
  sim::UnitModel& unit = rig.unit;
  bench::InProcessLink& link = rig.link;
  bench::BenchHost& host = rig.host;
  KP36HW7260& device = rig.device;
};

}  // namespace kp36::testing
