// A device in a recording bench host, its requests carried by libmodbus to
// the simulated unit on a real line: the virtual serial cable (RTU) or
// 127.0.0.1 (TCP). The fixture opens the line; this only holds the parts,
// in the order they must be built and torn down.
#pragma once

#include <memory>

#include "bench/bench_host.h"
#include "device/kp36hw7260.h"
#include "link/libmodbus_link.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"
#include "testkit/recording_observer.h"

namespace kp36::testing {

class LineRig {
 protected:
  std::unique_ptr<sim::VirtualCable> cable_;
  std::unique_ptr<sim::UnitServer> server_;
  kp36::link::LibmodbusLink link_;
  bench::RecordingObserver observer_;
  bench::BenchHost host_{&observer_, &link_};
  KP36HW7260 device_;
};

}  // namespace kp36::testing
