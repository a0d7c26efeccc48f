// The per-feeder flag lists of the record. Each list keeps one flag for
// each of the 144 feeders in 9 registers: flag j is bit j mod 16 of
// register j div 16 of the list, and j counts the feeders in runs that
// alternate between the A and B sides (A1-A24, B1-B24, A25-A48, ... for runs
// of 24). The lists sit in the register block 7424-7468, which the record
// holds contiguously from `feeder_alarm_flags` on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "unit/feeder_map.h"
#include "unit/kp36hw7260_data.h"
#include "unit/record_access.h"

namespace kp36 {

inline constexpr int kFlagAreaFirstRegister = kSwitchAlarmFlagsRegister;

/// Record offset of register `reg` of the flag and bit area (7424-7468).
constexpr std::size_t FlagAreaOffset(int reg) {
  return offsetof(KP36HW7260_Data_t, feeder_alarm_flags) +
         2 * static_cast<std::size_t>(reg - kFlagAreaFirstRegister);
}

struct FeederFlagList {
  int first_register;
  int run;  // feeders per run of one side
};

inline constexpr FeederFlagList kSwitchAlarmFlags{kSwitchAlarmFlagsRegister, kSwitchAlarmRun};
inline constexpr FeederFlagList kOvercurrent1Flags{kOvercurrent1FlagsRegister, kOvercurrentRun};
inline constexpr FeederFlagList kOvercurrent2Flags{kOvercurrent2FlagsRegister, kOvercurrentRun};
inline constexpr FeederFlagList kSwitchOpenFlags{kSwitchOpenFlagsRegister, kSwitchOpenRun};

struct Feeder {
  Side side;
  int number;  // 1-72
};

/// The feeder of position j (0-143) of a list kept in runs of `run`.
constexpr Feeder FlagListFeeder(int j, int run) {
  const int block = j / run;
  return {block % 2 == 0 ? Side::A : Side::B, run * (block / 2) + j % run + 1};
}

/// Whether flag j of `list` is set in `record`.
inline bool FeederFlagSet(const unsigned char* record, const FeederFlagList& list, int j) {
  const std::uint16_t word = ReadWord(record + FlagAreaOffset(list.first_register + j / 16));
  return BitSet(word, j % 16);
}

namespace flag_checks {

constexpr bool ListOrderRoundTrips(int run) {
  for (int j = 0; j < kFeeders; ++j) {
    const Feeder f = FlagListFeeder(j, run);
    if (FlagListIndex(f.side, f.number, run) != j) return false;
  }
  return true;
}

static_assert(ListOrderRoundTrips(kSwitchAlarmRun));
static_assert(ListOrderRoundTrips(kOvercurrentRun));
static_assert(kFeeders == 16 * kFlagListRegisters);
static_assert(FlagAreaOffset(kSwitchAlarmFlagsRegister) == 4102);
static_assert(FlagAreaOffset(kOvercurrent2FlagsRegister + kFlagListRegisters) ==
              offsetof(KP36HW7260_Data_t, switch_alarm_bits));
static_assert(FlagAreaOffset(kSwitchOpenFlagsRegister) ==
              offsetof(KP36HW7260_Data_t, feeder_open_flags));
static_assert(FlagAreaOffset(kSwitchOpenFlagsRegister + kFlagListRegisters) ==
              offsetof(KP36HW7260_Data_t, main_open_bits));

}  // namespace flag_checks
}  // namespace kp36
