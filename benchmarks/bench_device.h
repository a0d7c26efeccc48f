// The support library's rig for benchmarks: a device in a bench host with an
// in-process simulated unit, and an observer that only counts.
#pragma once

#include "bench/observer.h"
#include "testkit/console.h"
#include "testkit/rig.h"

namespace kp36::benchmarks {

/// Counts host calls without keeping them (a recording observer would
/// measure its own vectors).
class CountingObserver : public bench::HostObserver {
 public:
  void OnReadRegisters(int, int) override { ++reads; }
  void OnSendSP(int, const unsigned char*, unsigned int, bool) override { ++rounds; }
  void OnAlarm(const bench::AlarmReport&) override { ++alarm_reports; }
  long reads = 0;
  long rounds = 0;
  long alarm_reports = 0;
};

/// Gives every register a value derived from its number and the round, so
/// that rounds differ.
inline void FillUnit(sim::UnitModel& unit, int round) {
  for (int address = 0; address < sim::UnitModel::kRegisters; ++address) {
    unit.Set(address, static_cast<std::uint16_t>(address * 7 + round * 13));
  }
}

/// The support library's rig, attached, counting what the device does.
struct BenchDevice {
  BenchDevice() { rig.Attach(); }

  CountingObserver observer;
  testing::Rig rig{&observer};
  sim::UnitModel& unit = rig.unit;
  bench::BenchHost& host = rig.host;
  KP36HW7260& device = rig.device;
};

/// The device prints a line per round and per command; benchmarks mute it.
using MuteStdout = testing::StdoutMute;

}  // namespace kp36::benchmarks
