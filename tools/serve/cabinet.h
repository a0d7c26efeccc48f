// The cabinet as the last completed round shows it: the record's typed
// reading and the round's alarm reports. Built once per round on the polling
// thread; the metrics and the page render from it.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/observer.h"
#include "reading/cabinet_reading.h"

namespace kp36ctl::serve {

struct Cabinet : kp36::CabinetReading {
  std::vector<bench::AlarmReport> alarms;
};

/// Reads a 4199-byte record; `alarms` are the reports of the same round.
Cabinet ReadCabinet(const std::vector<std::uint8_t>& record,
                    const std::vector<bench::AlarmReport>& alarms);

}  // namespace kp36ctl::serve
