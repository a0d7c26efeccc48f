// One KP36HW7260 in the bench host, with the simulated unit in the same
// process behind its Modbus link: what tests, benchmarks and fuzz targets
// drive. The observer and the link are pluggable; by default nobody watches
// and the unit answers every request.
#pragma once

#include <functional>

#include "bench/bench_host.h"
#include "bench/observer.h"
#include "device/kp36hw7260.h"
#include "host/json.h"
#include "link/link.h"
#include "sim/unit_model.h"

namespace kp36::testing {

class Rig {
 public:
  static constexpr unsigned int kDataId = 4711;

  /// `observer` and `link` are not owned and must outlive the rig; a null
  /// `link` is the in-process link to `unit`.
  explicit Rig(bench::HostObserver* observer = nullptr, kp36::link::ModbusLink* link = nullptr);
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  /// Attaches the device with `settings` (an empty object by default).
  bool Attach(const Json::Value& settings = Json::Value(Json::objectValue));
  /// A whole polling round through the link; true when it completed.
  bool PollRound() { return host.PollRound(device); }

  /// Gives every register of the unit the value `pattern(address)`.
  void FillUnit(const std::function<std::uint16_t(int address)>& pattern);

  /// The unit's own answer to `request`, for a link that alters it.
  kp36::link::LinkStatus Answer(const kp36::link::Pdu& request, kp36::link::Pdu& answer);

  sim::UnitModel unit;
  kp36::link::InProcessLink link;  ///< to `unit`; the host uses it unless given another
  bench::BenchHost host;
  KP36HW7260 device;
};

}  // namespace kp36::testing
