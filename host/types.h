// Plain types of the host framework that devices see.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <string>

#include "host/host_api.h"

/// The host's controller (serial line, scheduler, services). Devices only
/// keep a weak reference to it; its definition belongs to the host.
class SMDController;

/// Parity of a serial frame.
enum EnumParity {
  PARITY_NONE = 0,
  PARITY_ODD = 1,
  PARITY_EVEN = 2,
  PARITY_MARK = 3,
  PARITY_SPACE = 4
};

/// One threshold result of the host's alarm service. Devices only count,
/// pass on and clear a batch of them; what a rule holds is the host's.
struct rule_value {
  std::string id;
  std::string name;
  bool active = false;
  std::uint16_t seq = 0;
};

/// The 7-byte time stamp layout used in device records: 16-bit year
/// (little-endian), then month, day, hour, minute, second.
struct __attribute__((packed)) TTime {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};
static_assert(sizeof(TTime) == 7, "a record time stamp is 7 bytes");

/// Splits a time into the record time stamp layout; the device stamps its
/// record with the last-update time this way.
HOST_API TTime get_ttime(boost::posix_time::ptime t);
