// Alert emitters: the alarm twins of the document's signal emitters. Each
// takes the same arguments as its twin, names its alarms with the same
// formats, reports them in alarm mode 1 and returns how many record bytes
// it covers. Emitters without a condition of their own report nothing; the
// names they would carry go nowhere, so they are not composed.
#include <cstdint>
#include <string>

#include "alarms/alarm_report.h"
#include "device/kp36hw7260.h"
#include "unit/feeder_map.h"
#include "unit/kp36hw7260_data.h"
#include "unit/record_access.h"
#include "unit/signal_formats.h"
#include "unit/signal_name.h"
#include "unit/state_coding.h"

namespace {

namespace formats = kp36::formats;

constexpr int kLineBlockBytes = sizeof(KP36HW7260_Data_t::line_a);
constexpr int kTripleBlockBytes = kp36::kTripleBytes;
constexpr int kStatusWordBytes = sizeof(std::uint16_t);
constexpr int kFlagBytes = 1;

/// Reports the alarm named by `format` with `prefix` and `label`, in the
/// reporting mode only.
void ReportNamed(KP36HW7260& device, const char* format, const char* prefix, const char* label,
                 bool active) {
  if (device.b_mode_ != kp36::alarms::kReportingMode) return;
  kp36::SignalName name;
  device.ReportAlarm(name.FormatString(format, prefix, label), active);
}

/// A flag byte: set when nonzero; the bytes after it play no part.
int FlagAlert(KP36HW7260& device, const char* format, const char* flag, const char* prefix,
              const char* label) {
  ReportNamed(device, format, prefix, label, *flag != 0);
  return kFlagBytes;
}

/// A feeder switch state word: its alarm state and its open state are two
/// alarms, reported in that order.
int SwitchStatusAlert(KP36HW7260& device, const char* alarm_format, const char* open_format,
                      const char* word, const char* prefix, const char* label) {
  // The two states of the switch coding that are alarms of their own.
  const kp36::State state = kp36::StateOf(kp36::StateCoding::kSwitch, kp36::ReadWord(word));
  ReportNamed(device, alarm_format, prefix, label, state == kp36::State::kAlarm);
  ReportNamed(device, open_format, prefix, label, state == kp36::State::kOpen);
  return kStatusWordBytes;
}

}  // namespace

// Measured values carry no alarm: the unit flags its limits itself.
int KP36HW7260::_kp36hw7260_Inline_alert(char* /*block*/, const char* /*prefix*/, int /*unused*/,
                                         const char* /*line*/) {
  return kLineBlockBytes;
}

int KP36HW7260::_kp36hw7260_Feeder_alert(char* /*block*/, const char* /*prefix*/, int /*unused*/,
                                         const char* /*feeder0*/, const char* /*feeder1*/,
                                         const char* /*feeder2*/) {
  return kTripleBlockBytes;
}

int KP36HW7260::_kp36hw7260_ASwitchStatus_alert(char* word, const char* prefix, int /*unused*/,
                                                const char* suffix) {
  return SwitchStatusAlert(*this, formats::kASwitchAlarmStatus, formats::kASwitchOpenStatus, word,
                           prefix, suffix);
}

int KP36HW7260::_kp36hw7260_BSwitchStatus_alert(char* word, const char* prefix, int /*unused*/,
                                                const char* suffix) {
  return SwitchStatusAlert(*this, formats::kBSwitchAlarmStatus, formats::kBSwitchOpenStatus, word,
                           prefix, suffix);
}

// A temperature reading raises no alarm; the node's limit has a flag of its own.
int KP36HW7260::_kp36hw7260_TempNode_alert(char* /*word*/, const char* /*prefix*/, int /*unused*/,
                                           const char* /*suffix*/) {
  return kStatusWordBytes;
}

int KP36HW7260::_kp36hw7260_FeederSwitchAlert_alert(char* flag, const char* prefix, int /*unused*/,
                                                    const char* suffix) {
  return FlagAlert(*this, formats::kFeederSwitchAlert, flag, prefix, suffix);
}

int KP36HW7260::_kp36hw7260_FeederCurrentHAlert_alert(char* flag, const char* prefix,
                                                      int /*unused*/, const char* suffix) {
  return FlagAlert(*this, formats::kFeederCurrentHAlert, flag, prefix, suffix);
}

int KP36HW7260::_kp36hw7260_FeederCurrentHHAlert_alert(char* flag, const char* prefix,
                                                       int /*unused*/, const char* suffix) {
  return FlagAlert(*this, formats::kFeederCurrentHHAlert, flag, prefix, suffix);
}

// Like the measured values, the switch-open flag raises no alarm.
int KP36HW7260::_kp36hw7260_FeederSwitchOpenAlert_alert(char* /*flag*/, const char* /*prefix*/,
                                                        int /*unused*/, const char* /*suffix*/) {
  return kFlagBytes;
}

int KP36HW7260::_kp36hw7260_NodeTempAlert_alert(char* flag, const char* prefix, int /*unused*/,
                                                const char* suffix) {
  return FlagAlert(*this, formats::kNodeTempAlert, flag, prefix, suffix);
}

int KP36HW7260::_kp36hw7260_FeederCurrentLAlert_alert(char* flag, const char* prefix,
                                                      int /*unused*/, const char* suffix) {
  return FlagAlert(*this, formats::kFeederCurrentLAlert, flag, prefix, suffix);
}

int KP36HW7260::_kp36hw7260_FeederCurrentLLAlert_alert(char* flag, const char* prefix,
                                                       int /*unused*/, const char* suffix) {
  return FlagAlert(*this, formats::kFeederCurrentLLAlert, flag, prefix, suffix);
}
