/*
 * Decodes the record into the base part of a Cabinet, then copies the round's alarm reports beside
 * it.
 */
#include "tools/serve/cabinet.h"

namespace kp36ctl::serve {

Cabinet ReadCabinet(const std::vector<std::uint8_t>& record,
                    const std::vector<bench::AlarmReport>& alarms) {
  Cabinet cabinet;
  static_cast<kp36::CabinetReading&>(cabinet) = kp36::ReadCabinet(record);
  cabinet.alarms = alarms;
  return cabinet;
}

}  // namespace kp36ctl::serve
