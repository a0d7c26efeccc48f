// The GoogleTest fixture over the support library's rig: one KP36HW7260 in
// a recording bench host, with an in-process simulated unit behind its
// Modbus link. Reset for every test.
#pragma once

#include <gtest/gtest.h>

#include "testkit/manual_clock.h"
#include "testkit/recording_observer.h"
#include "testkit/rig.h"

namespace kp36::testing {

/// Comes before the rig among the fixture's bases, so that it is there when
/// the rig's host is given it.
struct RecordingObserverBase {
  bench::RecordingObserver observer;
};

/// The rig's unit, link, host and device are the fixture's own members.
class DeviceTest : public ::testing::Test, protected RecordingObserverBase, protected Rig {
 protected:
  DeviceTest() : Rig(&observer) {}
  ~DeviceTest() override { ManualClock::Restore(); }

  /// Attaches the device with `settings` (an empty object by default).
  bool Configure(const Json::Value& settings = Json::Value(Json::objectValue)) {
    return Attach(settings);
  }

  /// Gives every register of the simulated unit a value derived from its
  /// number, so that any misplaced block shows.
  void FillUnitWithAddressPattern() { FillUnit(&PatternValue); }
  static std::uint16_t PatternValue(int address) {
    return static_cast<std::uint16_t>(address * 7 + 3);
  }
};

}  // namespace kp36::testing
