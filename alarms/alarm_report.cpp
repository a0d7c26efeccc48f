// The one place where an alarm report to the host is made.
#include "alarms/alarm_report.h"

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

#include "device/kp36hw7260.h"

void KP36HW7260::ReportAlarm(const std::string& name, bool active) {
  std::ostringstream stream;
  stream << kp36::alarms::kIdentifierPrefix << std::setw(kp36::alarms::kSequenceDigits)
         << std::setfill('0') << alarm_seq_;
  // The host takes the identifier and the name twice each.
  const std::string id = stream.str();
  const std::string id2 = stream.str();
  const std::string alarm_name = name;
  const std::string alarm_name2 = name;
  const std::uint16_t seq = alarm_seq_;
  alarm_seq_ = static_cast<std::uint16_t>(seq + 1);  // wraps at 65536
  CheckThresholdBool(kp36::alarms::kReportKind, id, id2, alarm_name, alarm_name2, active, seq);
}
