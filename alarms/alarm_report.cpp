// The one place where an alarm report to the host is made.
#include "alarms/alarm_report.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "device/kp36hw7260.h"

namespace {

constexpr std::string_view kPrefix = kp36::alarms::kIdentifierPrefix;
constexpr std::size_t kMostDigits = std::numeric_limits<std::uint16_t>::digits10 + 1;

// Prefix and widest number stay within the library's short-string room on
// both targets, so building an identifier allocates nothing.
static_assert(kPrefix.size() + kMostDigits <= 15);
static_assert(kp36::alarms::kSequenceDigits <= static_cast<int>(kMostDigits));

/// The prefix, then `seq` in decimal, padded with zeros to the minimum width.
std::string AlarmIdentifier(std::uint16_t seq) {
  char text[kPrefix.size() + kMostDigits];
  std::memcpy(text, kPrefix.data(), kPrefix.size());
  char* digits = text + kPrefix.size();
  char* end = std::to_chars(digits, digits + kMostDigits, seq).ptr;
  const auto length = static_cast<std::size_t>(end - digits);
  const auto width = static_cast<std::size_t>(kp36::alarms::kSequenceDigits);
  if (length < width) {
    std::memmove(digits + (width - length), digits, length);
    std::memset(digits, '0', width - length);
    end = digits + width;
  }
  return std::string(text, end);
}

}  // namespace

void KP36HW7260::ReportAlarm(const std::string& name, bool active) {
  // The host takes the identifier and the name twice each; it gets the same
  // text for both, as it always has.
  const std::string id = AlarmIdentifier(alarm_seq_);
  const std::uint16_t seq = alarm_seq_;
  alarm_seq_ = static_cast<std::uint16_t>(seq + 1);  // wraps at 65536
  CheckThresholdBool(kp36::alarms::kReportKind, id, id, name, name, active, seq);
}
