// The unit's status-word alarms: 84 named alarms, each one record word and
// one test. The unit evaluates these conditions itself; the plug-in only
// names them. The position of an entry (1-84) is its sequence number in a
// round and thereby part of the alarm identifier the host receives, so the
// order is an interface: never insert, remove or reorder an entry.
//
// Every name is also the data document's member for the same word or bit;
// the document walks the bit entries of this table for its alarm bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "unit/kp36hw7260_data.h"
#include "unit/record_access.h"

namespace kp36 {

struct StatusAlarm {
  enum class Test : std::uint8_t {
    kEqualsOne,  // active when the word is exactly 1
    kNonzero,    // active when the word is not 0
    kBit,        // active when bit `bit` of the word is set
  };

  const char* name;
  std::size_t offset;  // record offset of the 16-bit word
  Test test;
  int bit;

  bool Active(const unsigned char* record) const {
    const std::uint16_t word = ReadWord(record + offset);
    switch (test) {
      case Test::kEqualsOne:
        return word == 1;
      case Test::kNonzero:
        return word != 0;
      case Test::kBit:
        return BitSet(word, bit);
    }
    return false;
  }
};

using Test = StatusAlarm::Test;

// clang-format off
inline constexpr std::array<StatusAlarm, 84> kStatusAlarms = {{
    {"A路进线防雷器开关状态", offsetof(KP36HW7260_Data_t, spd_switch_a), Test::kEqualsOne, 0},  // 1
    {"B路进线防雷器开关状态", offsetof(KP36HW7260_Data_t, spd_switch_b), Test::kEqualsOne, 0},  // 2
    {"A路进线总开关状态", offsetof(KP36HW7260_Data_t, main_switch_a), Test::kEqualsOne, 0},  // 3
    {"A路进线防雷器状态", offsetof(KP36HW7260_Data_t, spd_state_a), Test::kEqualsOne, 0},  // 4
    {"B路进线防雷器状态", offsetof(KP36HW7260_Data_t, spd_state_b), Test::kNonzero, 0},  // 5
    {"A路进线总开关开关告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 0},  // 6
    {"A路进线防雷器失效告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 1},  // 7
    {"B路进线总开关开关告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 2},  // 8
    {"B路进线防雷器失效告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 3},  // 9
    {"进线总开关开关告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 6},  // 10
    {"进线防雷器失效告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 7},  // 11
    {"A路进线旁路开关开关告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 8},  // 12
    {"A路进线防雷器开关开关告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 9},  // 13
    {"B路进线旁路开关开关告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 10},  // 14
    {"B路进线防雷器开关开关告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 11},  // 15
    {"进线旁路开关开关告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 12},  // 16
    {"进线防雷器开关开关告警", offsetof(KP36HW7260_Data_t, switch_alarm_bits), Test::kBit, 13},  // 17
    {"A路进线A相电流过流一级", offsetof(KP36HW7260_Data_t, overcurrent1_bits), Test::kBit, 0},  // 18
    {"A路进线B相电流过流一级", offsetof(KP36HW7260_Data_t, overcurrent1_bits), Test::kBit, 1},  // 19
    {"A路进线C相电流过流一级", offsetof(KP36HW7260_Data_t, overcurrent1_bits), Test::kBit, 2},  // 20
    {"B路进线A相电流过流一级", offsetof(KP36HW7260_Data_t, overcurrent1_bits), Test::kBit, 3},  // 21
    {"B路进线B相电流过流一级", offsetof(KP36HW7260_Data_t, overcurrent1_bits), Test::kBit, 4},  // 22
    {"B路进线C相电流过流一级", offsetof(KP36HW7260_Data_t, overcurrent1_bits), Test::kBit, 5},  // 23
    {"进线A相电流过流一级", offsetof(KP36HW7260_Data_t, overcurrent1_bits), Test::kBit, 6},  // 24
    {"进线B相电流过流一级", offsetof(KP36HW7260_Data_t, overcurrent1_bits), Test::kBit, 7},  // 25
    {"进线C相电流过流一级", offsetof(KP36HW7260_Data_t, overcurrent1_bits), Test::kBit, 8},  // 26
    {"A路进线A相电流过流二级", offsetof(KP36HW7260_Data_t, overcurrent2_bits), Test::kBit, 0},  // 27
    {"A路进线B相电流过流二级", offsetof(KP36HW7260_Data_t, overcurrent2_bits), Test::kBit, 1},  // 28
    {"A路进线C相电流过流二级", offsetof(KP36HW7260_Data_t, overcurrent2_bits), Test::kBit, 2},  // 29
    {"B路进线A相电流过流二级", offsetof(KP36HW7260_Data_t, overcurrent2_bits), Test::kBit, 3},  // 30
    {"B路进线B相电流过流二级", offsetof(KP36HW7260_Data_t, overcurrent2_bits), Test::kBit, 4},  // 31
    {"B路进线C相电流过流二级", offsetof(KP36HW7260_Data_t, overcurrent2_bits), Test::kBit, 5},  // 32
    {"进线A相电流过流二级", offsetof(KP36HW7260_Data_t, overcurrent2_bits), Test::kBit, 6},  // 33
    {"进线B相电流过流二级", offsetof(KP36HW7260_Data_t, overcurrent2_bits), Test::kBit, 7},  // 34
    {"进线C相电流过流二级", offsetof(KP36HW7260_Data_t, overcurrent2_bits), Test::kBit, 8},  // 35
    {"A路进线A相电压过压", offsetof(KP36HW7260_Data_t, overvoltage_bits), Test::kBit, 0},  // 36
    {"A路进线B相电压过压", offsetof(KP36HW7260_Data_t, overvoltage_bits), Test::kBit, 1},  // 37
    {"A路进线C相电压过压", offsetof(KP36HW7260_Data_t, overvoltage_bits), Test::kBit, 2},  // 38
    {"B路进线A相电压过压", offsetof(KP36HW7260_Data_t, overvoltage_bits), Test::kBit, 3},  // 39
    {"B路进线B相电压过压", offsetof(KP36HW7260_Data_t, overvoltage_bits), Test::kBit, 4},  // 40
    {"B路进线C相电压过压", offsetof(KP36HW7260_Data_t, overvoltage_bits), Test::kBit, 5},  // 41
    {"进线A相电压过压", offsetof(KP36HW7260_Data_t, overvoltage_bits), Test::kBit, 6},  // 42
    {"进线B相电压过压", offsetof(KP36HW7260_Data_t, overvoltage_bits), Test::kBit, 7},  // 43
    {"进线C相电压过压", offsetof(KP36HW7260_Data_t, overvoltage_bits), Test::kBit, 8},  // 44
    {"A路进线A相电压欠压", offsetof(KP36HW7260_Data_t, undervoltage_bits), Test::kBit, 0},  // 45
    {"A路进线B相电压欠压", offsetof(KP36HW7260_Data_t, undervoltage_bits), Test::kBit, 1},  // 46
    {"A路进线C相电压欠压", offsetof(KP36HW7260_Data_t, undervoltage_bits), Test::kBit, 2},  // 47
    {"B路进线A相电压欠压", offsetof(KP36HW7260_Data_t, undervoltage_bits), Test::kBit, 3},  // 48
    {"B路进线B相电压欠压", offsetof(KP36HW7260_Data_t, undervoltage_bits), Test::kBit, 4},  // 49
    {"B路进线C相电压欠压", offsetof(KP36HW7260_Data_t, undervoltage_bits), Test::kBit, 5},  // 50
    {"进线A相电压欠压", offsetof(KP36HW7260_Data_t, undervoltage_bits), Test::kBit, 6},  // 51
    {"进线B相电压欠压", offsetof(KP36HW7260_Data_t, undervoltage_bits), Test::kBit, 7},  // 52
    {"进线C相电压欠压", offsetof(KP36HW7260_Data_t, undervoltage_bits), Test::kBit, 8},  // 53
    {"A路进线A相电压缺相", offsetof(KP36HW7260_Data_t, phase_loss_bits), Test::kBit, 0},  // 54
    {"A路进线B相电压缺相", offsetof(KP36HW7260_Data_t, phase_loss_bits), Test::kBit, 1},  // 55
    {"A路进线C相电压缺相", offsetof(KP36HW7260_Data_t, phase_loss_bits), Test::kBit, 2},  // 56
    {"B路进线A相电压缺相", offsetof(KP36HW7260_Data_t, phase_loss_bits), Test::kBit, 3},  // 57
    {"B路进线B相电压缺相", offsetof(KP36HW7260_Data_t, phase_loss_bits), Test::kBit, 4},  // 58
    {"B路进线C相电压缺相", offsetof(KP36HW7260_Data_t, phase_loss_bits), Test::kBit, 5},  // 59
    {"进线A相电压缺相", offsetof(KP36HW7260_Data_t, phase_loss_bits), Test::kBit, 6},  // 60
    {"进线B相电压缺相", offsetof(KP36HW7260_Data_t, phase_loss_bits), Test::kBit, 7},  // 61
    {"进线C相电压缺相", offsetof(KP36HW7260_Data_t, phase_loss_bits), Test::kBit, 8},  // 62
    {"A路进线电压过频", offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits), Test::kBit, 0},  // 63
    {"B路进线电压过频", offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits), Test::kBit, 1},  // 64
    {"A路三相电压不平衡度越限", offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits), Test::kBit, 2},  // 65
    {"B路三相电压不平衡度越限", offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits), Test::kBit, 3},  // 66
    {"A路三相电流不平衡度越限", offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits), Test::kBit, 4},  // 67
    {"B路三相电流不平衡度越限", offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits), Test::kBit, 5},  // 68
    {"进线电压过频", offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits), Test::kBit, 6},  // 69
    {"三相电压不平衡度越限", offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits), Test::kBit, 7},  // 70
    {"三相电流不平衡度越限", offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits), Test::kBit, 8},  // 71
    {"A路进线电压欠频", offsetof(KP36HW7260_Data_t, underfrequency_misc_bits), Test::kBit, 0},  // 72
    {"B路进线电压欠频", offsetof(KP36HW7260_Data_t, underfrequency_misc_bits), Test::kBit, 1},  // 73
    {"A路进线零地电压越限", offsetof(KP36HW7260_Data_t, underfrequency_misc_bits), Test::kBit, 2},  // 74
    {"B路进线零地电压越限", offsetof(KP36HW7260_Data_t, underfrequency_misc_bits), Test::kBit, 3},  // 75
    {"A路进线中性电流越限", offsetof(KP36HW7260_Data_t, underfrequency_misc_bits), Test::kBit, 4},  // 76
    {"B路进线中性电流越限", offsetof(KP36HW7260_Data_t, underfrequency_misc_bits), Test::kBit, 5},  // 77
    {"进线电压欠频", offsetof(KP36HW7260_Data_t, underfrequency_misc_bits), Test::kBit, 6},  // 78
    {"温湿度传感器温度越限", offsetof(KP36HW7260_Data_t, underfrequency_misc_bits), Test::kBit, 7},  // 79
    {"系统进线零地电压越限", offsetof(KP36HW7260_Data_t, underfrequency_misc_bits), Test::kBit, 8},  // 80
    {"系统进线中性电流越限", offsetof(KP36HW7260_Data_t, underfrequency_misc_bits), Test::kBit, 9},  // 81
    {"A路进线总开关开关分闸", offsetof(KP36HW7260_Data_t, main_open_bits), Test::kBit, 0},  // 82
    {"B路进线总开关开关分闸", offsetof(KP36HW7260_Data_t, main_open_bits), Test::kBit, 1},  // 83
    {"系统进线总开关开关分闸", offsetof(KP36HW7260_Data_t, main_open_bits), Test::kBit, 2},  // 84
}};
// clang-format on

/// The first entry that tests a single bit (the state words come first).
inline constexpr std::size_t kFirstBitAlarm = 5;

namespace catalogue_checks {

constexpr bool StateWordsFirstThenBits() {
  for (std::size_t i = 0; i < kStatusAlarms.size(); ++i) {
    if ((i < kFirstBitAlarm) == (kStatusAlarms[i].test == Test::kBit)) return false;
  }
  return true;
}

// Bit entries walk the bit words in record order, each word's bits rising.
constexpr bool BitsInRecordOrder() {
  for (std::size_t i = kFirstBitAlarm + 1; i < kStatusAlarms.size(); ++i) {
    const StatusAlarm& a = kStatusAlarms[i - 1];
    const StatusAlarm& b = kStatusAlarms[i];
    if (b.offset < a.offset || (b.offset == a.offset && b.bit <= a.bit)) return false;
  }
  return true;
}

// Every entry reads a status word: from the first surge-protector switch
// word to the time stamp, which no entry may reach.
constexpr bool WordsInsideStatusSection() {
  constexpr std::size_t first = offsetof(KP36HW7260_Data_t, spd_switch_a);
  constexpr std::size_t end = offsetof(KP36HW7260_Data_t, update_time);
  for (const StatusAlarm& a : kStatusAlarms) {
    if (a.offset < first || a.offset + 2 > end || a.bit < 0 || a.bit > 15) return false;
  }
  return true;
}

// Which record word each run of entries reads (positions 1-84). The
// system total alarm state and the line B main switch state have no entry.
struct WordRun {
  std::size_t offset;
  std::size_t first;
  std::size_t last;
};
inline constexpr WordRun kWordRuns[] = {
    {offsetof(KP36HW7260_Data_t, spd_switch_a), 1, 1},
    {offsetof(KP36HW7260_Data_t, spd_switch_b), 2, 2},
    {offsetof(KP36HW7260_Data_t, main_switch_a), 3, 3},
    {offsetof(KP36HW7260_Data_t, spd_state_a), 4, 4},
    {offsetof(KP36HW7260_Data_t, spd_state_b), 5, 5},
    {offsetof(KP36HW7260_Data_t, switch_alarm_bits), 6, 17},
    {offsetof(KP36HW7260_Data_t, overcurrent1_bits), 18, 26},
    {offsetof(KP36HW7260_Data_t, overcurrent2_bits), 27, 35},
    {offsetof(KP36HW7260_Data_t, overvoltage_bits), 36, 44},
    {offsetof(KP36HW7260_Data_t, undervoltage_bits), 45, 53},
    {offsetof(KP36HW7260_Data_t, phase_loss_bits), 54, 62},
    {offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits), 63, 71},
    {offsetof(KP36HW7260_Data_t, underfrequency_misc_bits), 72, 81},
    {offsetof(KP36HW7260_Data_t, main_open_bits), 82, 84},
};

constexpr bool EntriesReadTheirWords() {
  std::size_t next = 1;
  for (const WordRun& run : kWordRuns) {
    if (run.first != next) return false;
    for (std::size_t position = run.first; position <= run.last; ++position) {
      if (kStatusAlarms[position - 1].offset != run.offset) return false;
    }
    next = run.last + 1;
  }
  return next == kStatusAlarms.size() + 1;
}

// Every bit word after the switch alarm word names its bits from bit 0
// upward without a gap (bits 0-8, 0-9 of the misc word, 0-2 of the main
// open word).
inline constexpr std::size_t kOvercurrent1Run = 6;  // kWordRuns index of overcurrent1_bits
constexpr bool BitWordsNameBitsFromZero() {
  for (std::size_t i = kOvercurrent1Run; i < std::size(kWordRuns); ++i) {
    const WordRun& run = kWordRuns[i];
    for (std::size_t position = run.first; position <= run.last; ++position) {
      if (kStatusAlarms[position - 1].bit != static_cast<int>(position - run.first)) return false;
    }
  }
  return true;
}

// Only the B-line surge-protector state counts any nonzero value.
static_assert(kStatusAlarms[3].test == Test::kEqualsOne);
static_assert(kStatusAlarms[4].test == Test::kNonzero);

static_assert(kWordRuns[kOvercurrent1Run].offset == offsetof(KP36HW7260_Data_t, overcurrent1_bits));
static_assert(EntriesReadTheirWords());
static_assert(BitWordsNameBitsFromZero());
static_assert(StateWordsFirstThenBits());
static_assert(BitsInRecordOrder());
static_assert(WordsInsideStatusSection());

}  // namespace catalogue_checks
}  // namespace kp36
