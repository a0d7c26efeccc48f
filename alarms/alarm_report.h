// The conventions every alarm report of the device shares.
#pragma once

namespace kp36::alarms {

/// The alarm mode in which the device reports alarms; in every other mode
/// it reports none.
inline constexpr int kReportingMode = 1;

/// Kind of every report the device makes to the host's alarm service.
inline constexpr int kReportKind = 2;

/// Every alarm identifier is this text followed by the report's sequence
/// number in at least three digits.
inline constexpr const char* kIdentifierPrefix = "406400101";
inline constexpr int kSequenceDigits = 3;

}  // namespace kp36::alarms
