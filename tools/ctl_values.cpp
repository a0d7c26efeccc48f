/*
 * Reads a round's record into measured values under their document names, and writes those values
 * as short decimals. ScaledValues builds the map, pairing each value with the decimals its divisor
 * implies. ScaledText turns one entry into text, and WithScaledValues puts that text's value into
 * a copy of the document. Names come from the same format tables throughout, so a changed format
 * must still match the document or its value is not replaced.
 */
#include "tools/ctl_values.h"

#include <cmath>
#include <cstdio>

#include "reading/cabinet_reading.h"
#include "unit/signal_formats.h"
#include "unit/signal_name.h"

namespace kp36ctl {
namespace {

// Decimals of a divisor that is a power of ten.
constexpr int DecimalsOf(int divisor) { return divisor <= 1 ? 0 : 1 + DecimalsOf(divisor / 10); }
// DecimalsOf(100) is 1 + DecimalsOf(10) = 1 + 1 + DecimalsOf(1) = 2. Checked at compile time
// because the shown digits depend on it.
static_assert(DecimalsOf(kp36::formats::kInlineDivisor) == 2);
static_assert(DecimalsOf(10000) == 4);

// The words the document carries in tenths: the ambient sensors and the
// lines' unbalance, under the names the document gives them.
constexpr int kTenthsDecimals = 1;
// The readers are lambdas without captures, which convert to plain function pointers. They return
// the raw word; ScaledValues does the division by ten.
struct TenthsWord {
  const char* name;
  std::uint16_t (*read)(const kp36::CabinetReading&);
};
const TenthsWord kTenthsWords[] = {
    {"环境温度", [](const kp36::CabinetReading& r) { return r.temperature; }},
    {"环境湿度", [](const kp36::CabinetReading& r) { return r.humidity; }},
    {"A路进线-电压不平衡度",
     [](const kp36::CabinetReading& r) { return r.lines[0].voltage_unbalance; }},
    {"B路进线-电压不平衡度",
     [](const kp36::CabinetReading& r) { return r.lines[1].voltage_unbalance; }},
    {"A路进线-电流不平衡度",
     [](const kp36::CabinetReading& r) { return r.lines[0].current_unbalance; }},
    {"B路进线-电流不平衡度",
     [](const kp36::CabinetReading& r) { return r.lines[1].current_unbalance; }},
};

}  // namespace

std::map<std::string, ScaledValue> ScaledValues(const std::vector<std::uint8_t>& record) {
  std::map<std::string, ScaledValue> values;
  // An empty map, not an error: callers then keep the document's own values.
  if (record.size() != kp36::kRecordSize) return values;
  const kp36::CabinetReading reading = kp36::ReadCabinet(record);
  kp36::SignalName name;
  const int line_decimals = DecimalsOf(kp36::formats::kInlineDivisor);
  for (const kp36::LineReading& line : reading.lines) {
    const std::string letter(1, line.letter);
    for (std::size_t i = 0; i < line.values.size(); ++i) {
      values[name.FormatString(kp36::formats::kInline[i], "", letter.c_str())] = {line.values[i],
                                                                                  line_decimals};
    }
  }
  // line_extra: line A's six values, then line B's, as the names run.
  const int extra_decimals = DecimalsOf(kp36::formats::kLineExtraDivisor);
  for (std::size_t i = 0; i < kp36::formats::kLineExtra.size(); ++i) {
    const kp36::LineReading& line = reading.lines[i / reading.lines[0].extra.size()];
    values[kp36::formats::kLineExtra[i]] = {line.extra[i % line.extra.size()], extra_decimals};
  }
  for (const kp36::FeederReading& feeder : reading.feeders) {
    const std::string feeder_name = feeder.name();
    for (std::size_t q = 0; q < kp36::formats::kFeederQuantities.size(); ++q) {
      const kp36::formats::FeederQuantity& quantity = kp36::formats::kFeederQuantities[q];
      // Decimals are worked out per quantity, since feeder quantities carry their own divisors.
      values[name.FormatString(quantity.format, "", feeder_name.c_str())] = {
          feeder.values[q], DecimalsOf(quantity.divisor)};
    }
  }
  for (const TenthsWord& word : kTenthsWords) {
    values[word.name] = {word.read(reading) / 10.0, kTenthsDecimals};
  }
  return values;
}

std::string ScaledText(const ScaledValue& value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", value.decimals, value.value);
  std::string shown = text;
  // Zeros are cut just behind a decimal point: 219.80 becomes 219.8 and 50.00 becomes 50, while a
  // value without decimals, such as 50, keeps its zero.
  if (shown.find('.') != std::string::npos) {
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
  }
  // A tiny negative value rounds to -0.00, which the trimming leaves as "-0".
  return shown == "-0" ? "0" : shown;
}

Json::Value WithScaledValues(Json::Value document,
                             const std::map<std::string, ScaledValue>& values) {
  for (const auto& [member, value] : values) {
    // Assigning through operator[] would add a missing member, so names the document lacks are
    // skipped and its set of members stays as it was.
    if (!document.isMember(member)) continue;
    // The text's value, so that the row carries 219.8 and not the nearest double's digits.
    document[member] = std::stod(ScaledText(value));
  }
  return document;
}

}  // namespace kp36ctl
