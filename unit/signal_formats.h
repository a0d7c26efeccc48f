// Signal names of the data document, as formats of two texts: the first
// "%s" takes the prefix, the second the line letter, feeder name or
// feeder number. The alarm pass composes the same names from the same
// formats, so a name never differs between document and alarm report.
#pragma once

#include <array>
#include <initializer_list>

namespace kp36::formats {

/// The 35 line values of an incoming line, in block order; all scaled by 1/100.
// clang-format off
inline constexpr std::array<const char*, 35> kInline = {{
    "%s%s路进线-频率",  // 0
    "%s%s路进线-A相电压",  // 1
    "%s%s路进线-B相电压",  // 2
    "%s%s路进线-C相电压",  // 3
    "%s%s路进线-AB线电压",  // 4
    "%s%s路进线-BC线电压",  // 5
    "%s%s路进线-CA线电压",  // 6
    "%s%s路进线-A相电流",  // 7
    "%s%s路进线-B相电流",  // 8
    "%s%s路进线-C相电流",  // 9
    "%s%s路进线-A相有功功率",  // 10
    "%s%s路进线-B相有功功率",  // 11
    "%s%s路进线-C相有功功率",  // 12
    "%s%s路进线-合相有功功率",  // 13
    "%s%s路进线-A相无功功率",  // 14
    "%s%s路进线-B相无功功率",  // 15
    "%s%s路进线-C相无功功率",  // 16
    "%s%s路进线-合相无功功率",  // 17
    "%s%s路进线-A相功率因数",  // 18
    "%s%s路进线-B相功率因数",  // 19
    "%s%s路进线-C相功率因数",  // 20
    "%s%s路进线-合相功率因数",  // 21
    "%s%s路进线-A相有功电能",  // 22
    "%s%s路进线-B相有功电能",  // 23
    "%s%s路进线-C相有功电能",  // 24
    "%s%s路进线-合相有功电能",  // 25
    "%s%s路进线-A相电压谐波含量",  // 26
    "%s%s路进线-B相电压谐波含量",  // 27
    "%s%s路进线-C相电压谐波含量",  // 28
    "%s%s路进线-A相电流谐波含量",  // 29
    "%s%s路进线-B相电流谐波含量",  // 30
    "%s%s路进线-C相电流谐波含量",  // 31
    "%s%s路进线-A相电流负载比",  // 32
    "%s%s路进线-B相电流负载比",  // 33
    "%s%s路进线-C相电流负载比",  // 34
}};
// clang-format on
inline constexpr int kInlineDivisor = 100;

/// The six quantities of a feeder triple, in block order (quantity q holds
/// indexes 3q to 3q + 2, one per feeder of the triple).
struct FeederQuantity {
  const char* format;
  int divisor;
};
inline constexpr std::array<FeederQuantity, 6> kFeederQuantities = {{
    {"%s%s电压", 100},
    {"%s%s电流", 100},
    {"%s%s功率因数", 10000},
    {"%s%s有功功率", 1000},
    {"%s%s有功电能", 10},
    {"%s%s电流负载比", 100},
}};

/// The 12 values of `line_extra`, in block order; all scaled by 1/100. These
/// are literal names (no format): the unit has exactly one block of them.
inline constexpr std::array<const char*, 12> kLineExtra = {{
    "A路进线-A相视在功率",
    "A路进线-B相视在功率",
    "A路进线-C相视在功率",
    "A路进线-合相视在功率",
    "A路进线-零地电压",
    "A路进线-中性电流",
    "B路进线-A相视在功率",
    "B路进线-B相视在功率",
    "B路进线-C相视在功率",
    "B路进线-合相视在功率",
    "B路进线-零地电压",
    "B路进线-中性电流",
}};
inline constexpr int kLineExtraDivisor = 100;

/// The ambient and unbalance words (temperature, relative humidity, voltage
/// and current unbalance of each line) count tenths: of a degree Celsius,
/// of a percent.
inline constexpr int kTenthsDivisor = 10;

// Feeder switch state words: two members each, the same state text.
inline constexpr const char* kASwitchAlarmStatus = "%sA%s开关告警状态";
inline constexpr const char* kASwitchOpenStatus = "%sA%s开关分闸状态";
inline constexpr const char* kBSwitchAlarmStatus = "%sB%s开关告警状态";
inline constexpr const char* kBSwitchOpenStatus = "%sB%s开关分闸状态";

// Flag bytes: an alarm text member and an "AlertArray" entry of the same name.
inline constexpr const char* kFeederSwitchAlert = "%s%s开关告警";
inline constexpr const char* kFeederCurrentHAlert = "%s%s电流过流一级";
inline constexpr const char* kFeederCurrentHHAlert = "%s%s电流过流二级";
inline constexpr const char* kFeederSwitchOpenAlert = "%s%s开关分闸";
inline constexpr const char* kNodeTempAlert = "%s节点%s温度越限";
inline constexpr const char* kFeederCurrentLAlert = "%s%s电流越下限";
inline constexpr const char* kFeederCurrentLLAlert = "%s%s电流越下下限";

// Temperature node word: a number, word / 10.
inline constexpr const char* kTempNode = "%s节点%s温度";

// Prefixes of the per-feeder flag members ("出线支路A1开关告警"); the
// switch state members take the empty prefix ("A1开关告警状态").
inline constexpr const char* kFeederFlagPrefixA = "出线支路A";
inline constexpr const char* kFeederFlagPrefixB = "出线支路B";

/// Whether `text` is (at the same address, not merely the same text) one
/// of the formats or prefixes above: a text that never changes.
inline bool IsTableText(const char* text) {
  for (const char* format : kInline) {
    if (text == format) return true;
  }
  for (const FeederQuantity& quantity : kFeederQuantities) {
    if (text == quantity.format) return true;
  }
  for (const char* other :
       {kASwitchAlarmStatus, kASwitchOpenStatus, kBSwitchAlarmStatus, kBSwitchOpenStatus,
        kFeederSwitchAlert, kFeederCurrentHAlert, kFeederCurrentHHAlert, kFeederSwitchOpenAlert,
        kNodeTempAlert, kFeederCurrentLAlert, kFeederCurrentLLAlert, kTempNode, kFeederFlagPrefixA,
        kFeederFlagPrefixB}) {
    if (text == other) return true;
  }
  return false;
}

}  // namespace kp36::formats
