// The unit's holding registers as the simulator sets them up: which register
// carries which record field, the names of the line quantities and feeder
// quantities a scenario may use, and the feeder flag lists.
//
// Offsets come from the record layout (kp36hw7260_data.h) and the feeder map
// (feeder_map.h). The one table written out by hand, the record's four runs
// of registers, is checked below against the layout and against the read
// windows, so that it cannot drift from either.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "unit/feeder_map.h"
#include "unit/kp36hw7260_data.h"
#include "unit/read_windows.h"

namespace sim::map {

/// The record is four contiguous runs of registers, two bytes per register.
struct RecordRun {
  std::size_t first_offset;
  int first_register;
  int registers;
};
inline constexpr std::array<RecordRun, 4> kRecordRuns = {{
    {offsetof(KP36HW7260_Data_t, line_a), 4, 1892},               // 4-1895
    {offsetof(KP36HW7260_Data_t, spd_switch_a), 4093, 1},         // 4093
    {offsetof(KP36HW7260_Data_t, spd_switch_b), 4095, 156},       // 4095-4250
    {offsetof(KP36HW7260_Data_t, feeder_alarm_flags), 7424, 45},  // 7424-7468
}};

/// The register whose word lies at record offset `offset`; -1 for the
/// identifier and the time stamp, which do not come from the unit.
constexpr int RegisterOfOffset(std::size_t offset) {
  for (const RecordRun& run : kRecordRuns) {
    if (offset >= run.first_offset && offset < run.first_offset + 2u * run.registers) {
      return run.first_register + static_cast<int>((offset - run.first_offset) / 2);
    }
  }
  return -1;
}

constexpr int TotalRunBytes() {
  int bytes = 0;
  for (const RecordRun& run : kRecordRuns) bytes += 2 * run.registers;
  return bytes;
}

// The runs cover the record from the identifier to the time stamp exactly.
static_assert(TotalRunBytes() == offsetof(KP36HW7260_Data_t, update_time) - 4);
static_assert(RegisterOfOffset(offsetof(KP36HW7260_Data_t, line_b)) == 74);
static_assert(RegisterOfOffset(offsetof(KP36HW7260_Data_t, line_extra)) == 1872);
static_assert(RegisterOfOffset(offsetof(KP36HW7260_Data_t, feeder_switch_status)) == 4101);
static_assert(RegisterOfOffset(offsetof(KP36HW7260_Data_t, current_unbalance_b)) == 4250);
static_assert(RegisterOfOffset(offsetof(KP36HW7260_Data_t, switch_alarm_bits)) == 7451);
static_assert(RegisterOfOffset(offsetof(KP36HW7260_Data_t, feeder_open_flags)) == 7459);
static_assert(RegisterOfOffset(offsetof(KP36HW7260_Data_t, main_open_bits)) == 7468);
static_assert(RegisterOfOffset(offsetof(KP36HW7260_Data_t, update_time)) == -1);

// The simulator states the map in runs of its own, so the tests compare the
// round against an independent statement; it agrees with the round's windows
// on every record byte.
constexpr bool AgreesWithReadWindows() {
  for (std::size_t offset = 0; offset < kp36::kRecordSize; ++offset) {
    if (RegisterOfOffset(offset) != kp36::RegisterOfRecordOffset(offset)) return false;
  }
  return true;
}
static_assert(AgreesWithReadWindows());

/// How a scenario may set a record field by its name.
enum class FieldKind : std::uint8_t {
  kWord,         // one register, 0-65535
  kBitWord,      // one register: a number, or a list of bit numbers
  kLineValues,   // line values (two registers each): a list, first index first
  kPerFeeder,    // set feeder by feeder under "feeders"
  kNotFromUnit,  // identifier and time stamp: the device writes them, not the unit
};

struct Field {
  const char* name;
  std::size_t offset;
  FieldKind kind;
  int count;  // registers (words, bit words) or line values
};

#define KP36_FIELD(name, kind, count) \
  Field { #name, offsetof(KP36HW7260_Data_t, name), FieldKind::kind, count }
// clang-format off
inline constexpr std::array<Field, 31> kFields = {{
    KP36_FIELD(line_a, kLineValues, 35),
    KP36_FIELD(line_b, kLineValues, 35),
    KP36_FIELD(line_extra, kLineValues, 12),
    KP36_FIELD(spd_switch_a, kWord, 1),
    KP36_FIELD(spd_switch_b, kWord, 1),
    KP36_FIELD(system_alarm, kWord, 1),
    KP36_FIELD(main_switch_a, kWord, 1),
    KP36_FIELD(spd_state_a, kWord, 1),
    KP36_FIELD(main_switch_b, kWord, 1),
    KP36_FIELD(spd_state_b, kWord, 1),
    KP36_FIELD(env_temperature, kWord, 1),
    KP36_FIELD(env_humidity, kWord, 1),
    KP36_FIELD(voltage_unbalance_a, kWord, 1),
    KP36_FIELD(voltage_unbalance_b, kWord, 1),
    KP36_FIELD(current_unbalance_a, kWord, 1),
    KP36_FIELD(current_unbalance_b, kWord, 1),
    KP36_FIELD(switch_alarm_bits, kBitWord, 1),
    KP36_FIELD(overcurrent1_bits, kBitWord, 1),
    KP36_FIELD(overcurrent2_bits, kBitWord, 1),
    KP36_FIELD(overvoltage_bits, kBitWord, 1),
    KP36_FIELD(undervoltage_bits, kBitWord, 1),
    KP36_FIELD(phase_loss_bits, kBitWord, 1),
    KP36_FIELD(overfrequency_unbalance_bits, kBitWord, 1),
    KP36_FIELD(underfrequency_misc_bits, kBitWord, 1),
    KP36_FIELD(main_open_bits, kBitWord, 1),
    KP36_FIELD(feeder_groups, kPerFeeder, 0),
    KP36_FIELD(feeder_switch_status, kPerFeeder, 0),
    KP36_FIELD(feeder_alarm_flags, kPerFeeder, 0),
    KP36_FIELD(feeder_open_flags, kPerFeeder, 0),
    KP36_FIELD(device_id, kNotFromUnit, 0),
    KP36_FIELD(update_time, kNotFromUnit, 0),
}};
// clang-format on
#undef KP36_FIELD

/// The 35 line values of an incoming line, in block order.
inline constexpr std::array<const char*, 35> kLineQuantities = {{
    "frequency",          "voltage_a",          "voltage_b",          "voltage_c",
    "voltage_ab",         "voltage_bc",         "voltage_ca",         "current_a",
    "current_b",          "current_c",          "active_power_a",     "active_power_b",
    "active_power_c",     "active_power",       "reactive_power_a",   "reactive_power_b",
    "reactive_power_c",   "reactive_power",     "power_factor_a",     "power_factor_b",
    "power_factor_c",     "power_factor",       "active_energy_a",    "active_energy_b",
    "active_energy_c",    "active_energy",      "voltage_harmonic_a", "voltage_harmonic_b",
    "voltage_harmonic_c", "current_harmonic_a", "current_harmonic_b", "current_harmonic_c",
    "load_ratio_a",       "load_ratio_b",       "load_ratio_c",
}};
static_assert(kLineQuantities.size() * 4 == sizeof(KP36HW7260_Data_t::line_a));

/// The six values of a line in `line_extra` (line A at 0-5, line B at 6-11).
inline constexpr std::array<const char*, 6> kLineExtraQuantities = {{
    "apparent_power_a",
    "apparent_power_b",
    "apparent_power_c",
    "apparent_power",
    "zero_ground_voltage",
    "neutral_current",
}};
static_assert(2 * kLineExtraQuantities.size() * 4 == sizeof(KP36HW7260_Data_t::line_extra));

/// The six measured values of a feeder, in the order of kp36::FeederQuantity.
inline constexpr std::array<const char*, 6> kFeederQuantities = {{
    "voltage",
    "current",
    "power_factor",
    "active_power",
    "active_energy",
    "load_ratio",
}};
static_assert(kFeederQuantities.size() == kp36::kCurrentLoadRatio + 1);

/// The unit's four per-feeder flag lists: 144 flags in 9 registers each,
/// flag j = bit j mod 16 of register first + j div 16, the feeders ordered in
/// runs of `run` alternating A and B (kp36::FlagListIndex).
struct FlagList {
  const char* name;
  int first_register;
  int run;
};
inline constexpr std::array<FlagList, 4> kFlagLists = {{
    {"switch_alarm", kp36::kSwitchAlarmFlagsRegister, kp36::kSwitchAlarmRun},
    {"overcurrent1", kp36::kOvercurrent1FlagsRegister, kp36::kOvercurrentRun},
    {"overcurrent2", kp36::kOvercurrent2FlagsRegister, kp36::kOvercurrentRun},
    {"switch_open", kp36::kSwitchOpenFlagsRegister, kp36::kSwitchOpenRun},
}};
static_assert(kp36::kFlagListRegisters * 16 == kp36::kFeeders);
// The three lists of the alarm block follow one another and fill it.
static_assert(kp36::kOvercurrent1FlagsRegister ==
              kp36::kSwitchAlarmFlagsRegister + kp36::kFlagListRegisters);
static_assert(kp36::kOvercurrent2FlagsRegister ==
              kp36::kOvercurrent1FlagsRegister + kp36::kFlagListRegisters);
static_assert(3 * kp36::kFlagListRegisters * 2 == sizeof(KP36HW7260_Data_t::feeder_alarm_flags));
static_assert(RegisterOfOffset(offsetof(KP36HW7260_Data_t, feeder_alarm_flags)) ==
              kp36::kSwitchAlarmFlagsRegister);
static_assert(RegisterOfOffset(offsetof(KP36HW7260_Data_t, feeder_open_flags)) ==
              kp36::kSwitchOpenFlagsRegister);
static_assert(kp36::kFlagListRegisters * 2 == sizeof(KP36HW7260_Data_t::feeder_open_flags));

/// Register and bit of a feeder's flag in `list`.
struct FlagPlace {
  int reg;
  int bit;
};
constexpr FlagPlace FeederFlag(const FlagList& list, kp36::Side side, int number) {
  const int j = kp36::FlagListIndex(side, number, list.run);
  return {list.first_register + j / 16, j % 16};
}

/// Register of a feeder's switch state word.
constexpr int FeederSwitchRegister(kp36::Side side, int number) {
  return RegisterOfOffset(offsetof(KP36HW7260_Data_t, feeder_switch_status)) +
         kp36::FeederSwitchWord(side, number);
}

static_assert(FeederFlag(kFlagLists[0], kp36::Side::B, 1).reg == 7425);  // j = 24
static_assert(FeederFlag(kFlagLists[0], kp36::Side::B, 1).bit == 8);
static_assert(FeederFlag(kFlagLists[1], kp36::Side::B, 1).reg == 7433);   // j = 12
static_assert(FeederFlag(kFlagLists[3], kp36::Side::B, 72).reg == 7467);  // j = 143
static_assert(FeederSwitchRegister(kp36::Side::A, 49) == 4197);
static_assert(FeederSwitchRegister(kp36::Side::B, 72) == 4244);

}  // namespace sim::map
