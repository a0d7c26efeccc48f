// A device in a bench host with an in-process simulated unit, for benchmarks.
#pragma once

#include <iostream>
#include <memory>

#include "bench/bench_host.h"
#include "bench/observer.h"
#include "device/kp36hw7260.h"
#include "sim/unit_model.h"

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

struct BenchDevice {
  BenchDevice()
      : link([this](const bench::Pdu& request, bench::Pdu& answer) {
          answer = unit.Handle(request);
          return bench::LinkStatus::kOk;
        }),
        host(&observer, &link) {
    host.Attach(device, 1, Json::Value(Json::objectValue));
  }

  sim::UnitModel unit;
  bench::InProcessLink link;
  CountingObserver observer;
  bench::BenchHost host;
  KP36HW7260 device;
};

/// The device prints a line per round and per command; benchmarks mute it.
struct MuteStdout {
  MuteStdout() { std::cout.setstate(std::ios::badbit); }
  ~MuteStdout() { std::cout.clear(); }
};

}  // namespace kp36::benchmarks
