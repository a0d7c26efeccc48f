// The cabinet as the last completed round shows it: the record's values at
// the scale of the data document (but not cut to whole numbers), the state
// of every feeder and switch word, and the round's alarm reports. Built once
// per round on the polling thread; the metrics and the page render from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/observer.h"
#include "unit/feeder_map.h"
#include "unit/signal_formats.h"
#include "unit/state_coding.h"
#include "unit/state_words.h"

namespace kp36ctl::serve {

using kp36::State;

struct LineReading {
  char letter = 'A';
  /// The 35 line values in block order, divided by 100 (formats::kInline).
  std::array<double, kp36::formats::kInline.size()> values{};
  std::array<std::int32_t, kp36::formats::kInline.size()> raw{};  // as the registers hold them
  /// Apparent powers A, B, C, sum; zero-to-ground voltage; neutral current.
  std::array<double, 6> extra{};
  std::array<std::int32_t, 6> extra_raw{};
  std::uint16_t voltage_unbalance = 0;  // tenths of a percent
  std::uint16_t current_unbalance = 0;  // tenths of a percent
};

/// How a feeder's cell on the page is coloured: the worst of its flags
/// and switch word.
enum class FeederLook : std::uint8_t {
  kClosed,
  kOpen,
  kIdle,
  kSwitchAlarm,
  kOvercurrent1,
  kOvercurrent2,
  kInvalid
};
const char* FeederLookName(FeederLook look);

struct FeederReading {
  kp36::Side side = kp36::Side::A;
  int number = 1;
  /// The six quantities in block order, each divided by its divisor
  /// (formats::kFeederQuantities).
  std::array<double, kp36::formats::kFeederQuantities.size()> values{};
  std::array<std::int32_t, kp36::formats::kFeederQuantities.size()> raw{};
  std::uint16_t switch_word = 0;
  State switch_state = State::kNormal;
  bool switch_alarm = false;
  bool overcurrent1 = false;
  bool overcurrent2 = false;
  bool switch_open = false;

  std::string name() const { return kp36::FeederName(side, number); }
  FeederLook look() const;
};

struct Cabinet {
  std::array<LineReading, 2> lines;
  /// A01-A72, then B01-B72.
  std::array<FeederReading, kp36::kFeeders> feeders;
  /// The seven state words of kp36::kStateWords, in that order.
  std::array<State, kp36::kStateWords.size()> state_words{};
  std::uint16_t temperature = 0;  // tenths of a degree Celsius
  std::uint16_t humidity = 0;     // tenths of a percent relative humidity
  std::string stamp;              // the round's time stamp, "2026-12-18 12:02:02"
  std::vector<bench::AlarmReport> alarms;
};

/// Reads a 4199-byte record; `alarms` are the reports of the same round.
Cabinet ReadCabinet(const std::vector<std::uint8_t>& record,
                    const std::vector<bench::AlarmReport>& alarms);

/// The machine-readable text of a state ("normal", "alarm", "idle", "open",
/// "invalid").
const char* StateName(State state);

}  // namespace kp36ctl::serve
