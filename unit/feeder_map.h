// Where each of the 144 feeders lives in the unit's register map.
//
// Feeders are numbered A01-A72 and B01-B72. Measured values come in feeder
// triples of 36 registers, in runs of four triples (twelve feeders)
// alternating between the A and B sides; switch state words come in runs of
// 24 feeders, also alternating. Flag lists keep 144 feeders in 9 registers,
// flag j being bit j mod 16 of register j div 16 of its list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "unit/kp36hw7260_data.h"
#include "unit/read_windows.h"

namespace kp36 {

enum class Side : std::uint8_t { A = 0, B = 1 };

inline constexpr int kFeedersPerSide = 72;
inline constexpr int kFeeders = 2 * kFeedersPerSide;
inline constexpr int kFeederTriples = std::extent_v<decltype(KP36HW7260_Data_t::feeder_groups)>;
inline constexpr int kTripleBytes = sizeof(KP36HW7260_Data_t::feeder_groups[0]);
inline constexpr int kFeederGroupsOffset = offsetof(KP36HW7260_Data_t, feeder_groups);  // triple 0
inline constexpr int kFeederGroupsFirstRegister = RegisterOfRecordOffset(kFeederGroupsOffset);

/// Quantities of a feeder triple, in block order.
enum FeederQuantity : int {
  kVoltage = 0,
  kCurrent = 1,
  kPowerFactor = 2,
  kActivePower = 3,
  kActiveEnergy = 4,
  kCurrentLoadRatio = 5,
};

struct TriplePlace {
  int triple;  // k, 0-47
  int place;   // f, 0-2
};

/// The triple and place of feeder `number` (1-72) of `side`.
constexpr TriplePlace FeederTriple(Side side, int number) {
  const int n = number - 1;
  return {8 * (n / 12) + (side == Side::B ? 4 : 0) + (n % 12) / 3, n % 3};
}

/// Record byte offset of quantity `q` of a feeder.
constexpr int FeederValueOffset(Side side, int number, int q) {
  const TriplePlace tp = FeederTriple(side, number);
  return kFeederGroupsOffset + kTripleBytes * tp.triple + 4 * (3 * q + tp.place);
}

/// First of the two registers of quantity `q` of a feeder.
constexpr int FeederValueRegister(Side side, int number, int q) {
  const TriplePlace tp = FeederTriple(side, number);
  return kFeederGroupsFirstRegister + 36 * tp.triple + 2 * (3 * q + tp.place);
}

/// Side of the feeders in triple k: runs of four, A first.
constexpr Side TripleSide(int triple) { return (triple / 4) % 2 == 0 ? Side::A : Side::B; }

/// Number (1-72) of the feeder at place f of triple k.
constexpr int TripleFeederNumber(int triple, int place) {
  return 12 * (triple / 8) + 3 * (triple % 4) + place + 1;
}

/// Word index (0-143) of a feeder in `feeder_switch_status`.
constexpr int FeederSwitchWord(Side side, int number) {
  const int n = number - 1;
  return 48 * (n / 24) + (side == Side::B ? 24 : 0) + n % 24;
}

/// The inverse: side and number of switch word i (runs of 24).
constexpr Side SwitchWordSide(int word) { return (word / 24) % 2 == 0 ? Side::A : Side::B; }
constexpr int SwitchWordFeederNumber(int word) { return 24 * (word / 48) + word % 24 + 1; }

/// Position j (0-143) of a feeder in a flag list kept in runs of `run`
/// feeders alternating A and B (24 for switch alarms and switch-open flags,
/// 12 for the over-current levels).
constexpr int FlagListIndex(Side side, int number, int run) {
  const int n = number - 1;
  return 2 * run * (n / run) + (side == Side::B ? run : 0) + n % run;
}

inline constexpr int kSwitchAlarmRun = 24;
inline constexpr int kOvercurrentRun = 12;
inline constexpr int kSwitchOpenRun = 24;

/// Registers of each flag list (9 registers each): the switch-alarm and the
/// two over-current lists one after another, the switch-open list apart.
inline constexpr int kFlagListRegisters = 9;
inline constexpr int kSwitchAlarmFlagsRegister =
    RegisterOfRecordOffset(offsetof(KP36HW7260_Data_t, feeder_alarm_flags));
inline constexpr int kOvercurrent1FlagsRegister = kSwitchAlarmFlagsRegister + kFlagListRegisters;
inline constexpr int kOvercurrent2FlagsRegister = kOvercurrent1FlagsRegister + kFlagListRegisters;
inline constexpr int kSwitchOpenFlagsRegister =
    RegisterOfRecordOffset(offsetof(KP36HW7260_Data_t, feeder_open_flags));

/// "A01".."B72".
inline std::string FeederName(Side side, int number) {
  std::string name(1, side == Side::A ? 'A' : 'B');
  name += static_cast<char>('0' + number / 10);
  name += static_cast<char>('0' + number % 10);
  return name;
}

// The examples of the register map.
static_assert(FeederValueOffset(Side::A, 1, kVoltage) == 284);
static_assert(FeederValueRegister(Side::A, 1, kVoltage) == 144);
static_assert(FeederValueOffset(Side::B, 72, kCurrentLoadRatio) == 3736);
static_assert(FeederValueRegister(Side::B, 72, kCurrentLoadRatio) == 1870);
static_assert(FeederTriple(Side::A, 13).triple == 8);
static_assert(FeederValueOffset(Side::A, 13, kVoltage) == 860);
static_assert(FeederSwitchWord(Side::B, 25) == 72);
static_assert(FeederSwitchWord(Side::A, 49) == 96);
static_assert(FeederSwitchWord(Side::B, 72) == 143);
static_assert(TripleFeederNumber(47, 2) == 72 && TripleSide(47) == Side::B);
static_assert(SwitchWordFeederNumber(143) == 72 && SwitchWordSide(143) == Side::B);
static_assert(kFeederTriples == 48 && kTripleBytes == 72);
static_assert(kSwitchAlarmFlagsRegister == 7424 && kOvercurrent1FlagsRegister == 7433 &&
              kOvercurrent2FlagsRegister == 7442 && kSwitchOpenFlagsRegister == 7459);
// The three lists fill the flag field of the record, 2 bytes a register.
static_assert(3 * kFlagListRegisters * 2 == sizeof(KP36HW7260_Data_t::feeder_alarm_flags));
static_assert(kFlagListRegisters * 2 == sizeof(KP36HW7260_Data_t::feeder_open_flags));

}  // namespace kp36
