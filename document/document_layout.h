// What the data document holds besides the formatted signal names: what
// each state word of the unit (unit/state_words.h) puts into "AlertArray",
// the single-word members with their record words, and the size of a
// complete document.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "unit/feeder_map.h"
#include "unit/kp36hw7260_data.h"
#include "unit/signal_formats.h"
#include "unit/state_words.h"
#include "unit/status_catalogue.h"

namespace kp36::document {

inline constexpr const char* kAlertArray = "AlertArray";
inline constexpr const char* kUpdateTime = "更新时间";

/// What a state word puts into "AlertArray".
enum class AlertEntry : std::uint8_t {
  kBoolean,          // true or false at every build
  kOneWhileAlarmed,  // the integer 1 while the word reads 1, no entry otherwise
};

/// The entries of the seven state words, in the order of kp36::kStateWords.
inline constexpr std::array<AlertEntry, kp36::kStateWords.size()> kStateWordAlerts = {{
    AlertEntry::kOneWhileAlarmed,  // A路进线防雷器开关状态
    AlertEntry::kOneWhileAlarmed,  // B路进线防雷器开关状态
    AlertEntry::kBoolean,          // 系统总告警状态
    AlertEntry::kOneWhileAlarmed,  // A路进线总开关状态
    AlertEntry::kBoolean,          // A路进线防雷器状态
    AlertEntry::kOneWhileAlarmed,  // B路进线总开关状态
    AlertEntry::kBoolean,          // B路进线防雷器状态
}};

/// A tenths word as the document shows it: the single-precision quotient,
/// widened (231 reads 23.100000381469727, the float nearest 23.1).
constexpr double Tenths(std::uint16_t word) {
  return static_cast<double>(static_cast<float>(word) /
                             static_cast<float>(kp36::formats::kTenthsDivisor));
}

struct TenthsMember {
  const char* name;
  std::size_t offset;
};

/// Ambient and unbalance words, in record order. The unit measures the
/// line B current unbalance as well, so it is published next to line A's.
inline constexpr std::array<TenthsMember, 6> kTenthsWords = {{
    {"环境温度", offsetof(KP36HW7260_Data_t, env_temperature)},
    {"环境湿度", offsetof(KP36HW7260_Data_t, env_humidity)},
    {"A路进线-电压不平衡度", offsetof(KP36HW7260_Data_t, voltage_unbalance_a)},
    {"B路进线-电压不平衡度", offsetof(KP36HW7260_Data_t, voltage_unbalance_b)},
    {"A路进线-电流不平衡度", offsetof(KP36HW7260_Data_t, current_unbalance_a)},
    {"B路进线-电流不平衡度", offsetof(KP36HW7260_Data_t, current_unbalance_b)},
}};

/// The bit word whose bits the build writes after the feeder open flags;
/// the catalogue's other bit entries come before them.
inline constexpr std::size_t kMainOpenBitsOffset = offsetof(KP36HW7260_Data_t, main_open_bits);

inline constexpr std::size_t kBitMembers = kStatusAlarms.size() - kFirstBitAlarm;

/// Members of a complete document, "AlertArray" not counted.
inline constexpr std::size_t kSignalMembers =
    2 * formats::kInline.size() + kFeederTriples * 3 * formats::kFeederQuantities.size() +
    formats::kLineExtra.size() + kp36::kStateWords.size() + 2 * kFeeders + kTenthsWords.size() +
    4 * kFeeders + kBitMembers + 1;

/// Boolean "AlertArray" entries of a complete document.
inline constexpr std::size_t kBooleanAlerts = 4 * kFeeders + kBitMembers + 3;

/// Every literal member name of the document (the names that no format
/// composes), by address. A text at one of these addresses never changes,
/// so the rebuild shortcut keeps its index here instead of a copy.
inline constexpr std::size_t kLiteralNameCount =
    formats::kLineExtra.size() + kp36::kStateWords.size() + kTenthsWords.size() + kBitMembers + 1;

constexpr std::array<const char*, kLiteralNameCount> LiteralNames() {
  std::array<const char*, kLiteralNameCount> names{};
  std::size_t n = 0;
  for (const char* name : formats::kLineExtra) names[n++] = name;
  for (const kp36::StateWord& word : kp36::kStateWords) names[n++] = word.name;
  for (const TenthsMember& member : kTenthsWords) names[n++] = member.name;
  for (std::size_t i = kFirstBitAlarm; i < kStatusAlarms.size(); ++i) {
    names[n++] = kStatusAlarms[i].name;
  }
  names[n++] = kUpdateTime;
  return names;
}

inline constexpr std::array<const char*, kLiteralNameCount> kLiteralNames = LiteralNames();

constexpr std::array<std::uint16_t, kLiteralNameCount> LiteralNameLengths() {
  std::array<std::uint16_t, kLiteralNameCount> lengths{};
  for (std::size_t i = 0; i < kLiteralNameCount; ++i) {
    lengths[i] = static_cast<std::uint16_t>(std::char_traits<char>::length(kLiteralNames[i]));
  }
  return lengths;
}

inline constexpr std::array<std::uint16_t, kLiteralNameCount> kLiteralNameLengths =
    LiteralNameLengths();

/// The index of `name` in kLiteralNames when it is one of those texts
/// (the same address), else -1.
inline int LiteralNameIndex(const char* name) {
  for (std::size_t i = 0; i < kLiteralNames.size(); ++i) {
    if (kLiteralNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

namespace layout_checks {

template <typename Table>
constexpr bool InRecordOrder(const Table& table) {
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (table[i].offset <= table[i - 1].offset) return false;
  }
  return true;
}

constexpr bool MainOpenBitsComeLast() {
  bool seen = false;
  for (std::size_t i = kFirstBitAlarm; i < kStatusAlarms.size(); ++i) {
    const bool main_open = kStatusAlarms[i].offset == kMainOpenBitsOffset;
    if (seen && !main_open) return false;
    seen = seen || main_open;
  }
  return seen;
}

constexpr std::size_t BooleanStateWordAlerts() {
  std::size_t booleans = 0;
  for (const AlertEntry entry : kStateWordAlerts) booleans += entry == AlertEntry::kBoolean;
  return booleans;
}

static_assert(InRecordOrder(kTenthsWords));
static_assert(BooleanStateWordAlerts() == 3, "the state words among kBooleanAlerts");
static_assert(MainOpenBitsComeLast());
static_assert(kBitMembers == 79);
static_assert(kSignalMembers == 1903);
static_assert(kLiteralNameCount == 105);
static_assert(kLiteralNames.back() == kUpdateTime);
static_assert(kBooleanAlerts == 658);
static_assert(Tenths(231) == 23.100000381469727);
static_assert(Tenths(235) == 23.5);

}  // namespace layout_checks
}  // namespace kp36::document
