// A typed reading of one measurement record: the line and feeder values at
// the scale of the data document (but not cut to whole numbers), the state of
// every feeder and switch word, the sensors and the round's time stamp. What
// a viewer of the cabinet (a page, a metrics exporter) reads instead of the
// record's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "unit/feeder_map.h"
#include "unit/record_access.h"
#include "unit/signal_formats.h"
#include "unit/state_coding.h"
#include "unit/state_words.h"

namespace kp36 {

struct LineReading {
  char letter = 'A';
  /// The 35 line values in block order, divided by 100 (formats::kInline).
  std::array<double, formats::kInline.size()> values{};
  std::array<std::int32_t, formats::kInline.size()> raw{};  // as the registers hold them
  /// Apparent powers A, B, C, sum; zero-to-ground voltage; neutral current.
  std::array<double, 6> extra{};
  std::array<std::int32_t, 6> extra_raw{};
  std::uint16_t voltage_unbalance = 0;  // tenths of a percent
  std::uint16_t current_unbalance = 0;  // tenths of a percent
};

/// How a feeder looks at a glance: the worst of its flags and switch word.
enum class FeederLook : std::uint8_t {
  kClosed,
  kOpen,
  kIdle,
  kSwitchAlarm,
  kOvercurrent1,
  kOvercurrent2,
  kInvalid
};
/// "closed", "open", "idle", "switch_alarm", "overcurrent1", "overcurrent2", "invalid".
const char* FeederLookName(FeederLook look);

struct FeederReading {
  Side side = Side::A;
  int number = 1;
  /// The six quantities in block order, each divided by its divisor
  /// (formats::kFeederQuantities).
  std::array<double, formats::kFeederQuantities.size()> values{};
  std::array<std::int32_t, formats::kFeederQuantities.size()> raw{};
  std::uint16_t switch_word = 0;
  State switch_state = State::kNormal;
  bool switch_alarm = false;
  bool overcurrent1 = false;
  bool overcurrent2 = false;
  bool switch_open = false;

  std::string name() const { return FeederName(side, number); }
  FeederLook look() const;
};

struct CabinetReading {
  std::array<LineReading, 2> lines;
  /// A01-A72, then B01-B72.
  std::array<FeederReading, kFeeders> feeders;
  /// The seven state words of kStateWords, in that order.
  std::array<State, kStateWords.size()> state_words{};
  std::uint16_t temperature = 0;  // tenths of a degree Celsius
  std::uint16_t humidity = 0;     // tenths of a percent relative humidity
  std::string stamp;              // the round's time stamp, StampText()
};

/// Reads a 4199-byte record; anything of another size reads as a default
/// (all-zero) cabinet with no stamp.
CabinetReading ReadCabinet(const std::vector<std::uint8_t>& record);

/// The machine-readable text of a state ("normal", "alarm", "idle", "open",
/// "invalid").
const char* StateName(State state);

}  // namespace kp36
