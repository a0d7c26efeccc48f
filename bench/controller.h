// The bench host's controller: the services behind one or more devices.
//
// Every host operation of a device attached to a controller reaches the
// controller's observer; the Modbus requests of the device wait in the
// transport until a driver (BenchHost) carries them over the link.
#pragma once

#include <memory>

#include "bench/observer.h"
#include "link/link.h"

class SMDController {
 public:
  SMDController() = default;
  SMDController(bench::HostObserver* observer, kp36::link::ModbusLink* link)
      : observer(observer), link(link) {}

  bench::HostObserver* observer = nullptr;  ///< not owned; may be null
  kp36::link::ModbusLink* link = nullptr;   ///< not owned; may be null
  int pass_on_result = 0;                   ///< what the host's command handling returns
  bool batch_result = false;                ///< what DoBatchCheckThreshold returns
};
