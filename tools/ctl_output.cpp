/*
 * Turns a polled round into text: rows of JSON or CSV for scripts, and a summary for people.
 * RoundRows takes the device's document text and the raw record of the same round; scaled values
 * read from the record replace the document's own unless raw output is asked for. Summary draws
 * its line values and ambient words from the record, and its feeder alarms and total alarm state
 * from the document. Nothing is kept between calls, so the caller says through `first` when the
 * CSV heading is due. The column helpers measure text by display width, because the names mix
 * Chinese and ASCII.
 */
#include "tools/ctl_output.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <sstream>

#include "tools/ctl_args.h"
#include "tools/ctl_files.h"
#include "tools/ctl_values.h"
#include "unit/feeder_map.h"
#include "unit/kp36hw7260_data.h"
#include "unit/record_access.h"
#include "unit/signal_formats.h"
#include "unit/signal_name.h"

namespace kp36ctl {
namespace {

// A text as one CSV field (RFC 4180): quoted when it holds a comma, a quote
// or a line break.
std::string CsvField(const std::string& text) {
  // Plain text passes through untouched. Otherwise a quote inside is doubled, so a"b becomes
  // "a""b" with the outer quotes.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// A null, which is also what a const lookup of an absent member yields, becomes an empty field.
// Numbers and booleans go through the JSON writer, and its empty indentation keeps them on one
// line.
std::string CsvValue(const Json::Value& value) {
  if (value.isString()) return CsvField(value.asString());
  if (value.isNull()) return "";
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// A document as one line: NDJSON needs it whole on one. Fifteen digits
// write a scaled value as the decimal it is (219.8, not 219.80000000000001).
std::string OneLine(const Json::Value& document) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  writer["precision"] = 15;
  return Json::writeString(writer, document);
}

// The device's document text as one line, as it is when it is one already.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A text that is one line already goes out unparsed, so the device's own number forms survive.
  // The parse below picks the Json::Value overload and is reached just for text with inner line
  // breaks.
  if (text.find('\n') == std::string::npos) return text;
  return OneLine(ParseDocument(text));
}

// The line values shown per incoming line (indexes of formats::kInline),
// with their units: the register holds hundredths of these.
struct KeyValue {
  // Indexes both formats::kInline for the name and the record's line block for the value, so the
  // two must run in the same order.
  int index;
  const char* unit;
};
constexpr std::array<KeyValue, 9> kKeyLineValues = {
    {{0, "Hz"}, {1, "V"}, {2, "V"}, {3, "V"}, {7, "A"}, {8, "A"}, {9, "A"}, {13, "kW"}, {21, "%"}}};
static_assert(kp36::formats::kInlineDivisor == 100, "one decimal shown of two");

// Each format is filled with the side's prefix and the feeder number; FeederAlarms cuts both off
// again to leave the alarm's own name.
constexpr std::array<const char*, 4> kFeederAlarmFormats = {
    kp36::formats::kFeederSwitchAlert, kp36::formats::kFeederCurrentHAlert,
    kp36::formats::kFeederCurrentHHAlert, kp36::formats::kFeederSwitchOpenAlert};

// Columns a text takes on a terminal: East Asian characters take two.
int DisplayWidth(const std::string& text) {
  // The lead byte gives the length of the UTF-8 sequence, and three or four bytes count as two
  // columns. "A路" is 1 + 3 bytes and 1 + 2 = 3 columns; "°" has two bytes and takes one column.
  int width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    width += length >= 3 ? 2 : 1;
    i += length;
  }
  return width;
}

// Text wider than `width` is returned whole, without padding: the max() keeps a negative
// difference from becoming a huge unsigned count.
std::string PadRight(const std::string& text, int width) {
  return text + std::string(static_cast<std::size_t>(std::max(0, width - DisplayWidth(text))), ' ');
}

// Pads by display columns as PadRight does, with the spaces in front so that numbers line up at
// their right edge.
std::string PadLeft(const std::string& text, int width) {
  return std::string(static_cast<std::size_t>(std::max(0, width - DisplayWidth(text))), ' ') + text;
}

// Strings are shown as they are and whole numbers without a decimal point. The integral test must
// come before the "%.1f" branch, or 1 would show as 1.0.
std::string ValueText(const Json::Value& value) {
  if (value.isNull()) return "-";
  if (value.isString()) return value.asString();
  if (value.isIntegral()) return std::to_string(value.asLargestInt());
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value.asDouble());
  return text;
}

// A line value of the record at the document's scale, to one decimal (the
// document itself cuts it to a whole number); "-" without a record.
std::string ScaledText(const std::vector<std::uint8_t>& record, kp36::Side side, int index) {
  // The size is checked before a block offset is added, since the reads below take a bare pointer
  // and know no length.
  if (record.size() != kp36::kRecordSize) return "-";
  const std::size_t block = side == kp36::Side::A ? offsetof(KP36HW7260_Data_t, line_a)
                                                  : offsetof(KP36HW7260_Data_t, line_b);
  // The raw value counts hundredths: 21984 / 100 = 219.84, shown as 219.8.
  const std::int32_t raw = kp36::ReadLineValueAt(record.data() + block, index);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f",
                static_cast<double>(raw) / kp36::formats::kInlineDivisor);
  return text;
}

// An ambient word of the record in tenths, with its unit.
std::string TenthsText(const std::vector<std::uint8_t>& record, std::size_t offset,
                       const char* unit) {
  // As with the line values, a record of another size gives "-" and is not read. A word of 231
  // shows as 23.1 and its unit.
  if (record.size() != kp36::kRecordSize) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", kp36::ReadWord(record.data() + offset) / 10.0, unit);
  return text;
}

void LineValues(std::ostringstream& out, const std::vector<std::uint8_t>& record) {
  kp36::SignalName name;
  // The part of the names that is cut off below. It is 11 bytes (1 for A, 9 for three Chinese
  // characters, 1 for the hyphen), and substr() counts bytes, not columns.
  const std::string a_line = name.FormatString("%s%s路进线-", "", "A");
  out << "\n"
      << PadRight("incoming lines", 20) << PadLeft("A", 12) << PadLeft("B", 12) << "  unit\n";
  for (const KeyValue& key : kKeyLineValues) {
    // The name is formatted for line A, and one label then serves both columns, so `a_line` must
    // use the same letter.
    const std::string a = name.FormatString(kp36::formats::kInline[key.index], "", "A");
    out << "  " << PadRight(a.substr(a_line.size()), 18)
        << PadLeft(ScaledText(record, kp36::Side::A, key.index), 12)
        << PadLeft(ScaledText(record, kp36::Side::B, key.index), 12) << "  " << key.unit << "\n";
  }
}

void FeederAlarms(std::ostringstream& out, const Json::Value& document) {
  kp36::SignalName name;
  // Lines are collected apart because the heading with the count is written before them but known
  // after the loops.
  std::ostringstream lines;
  int feeders = 0;
  for (const kp36::Side side : {kp36::Side::A, kp36::Side::B}) {
    const std::string prefix = side == kp36::Side::A ? "出线支路A" : "出线支路B";
    for (int n = 1; n <= kp36::kFeedersPerSide; ++n) {
      const std::string label = std::to_string(n);
      std::string alarms;
      for (const char* format : kFeederAlarmFormats) {
        // The name must start with prefix and number for the cut below to fit: for feeder 12, 13 +
        // 2 = 15 bytes go.
        const std::string member = name.FormatString(format, prefix.c_str(), label.c_str());
        // An alarm counts when its member is a string with exactly this text; an absent member
        // reads as null and is passed over.
        if (document[member].isString() && document[member].asString() == "告警") {
          alarms += (alarms.empty() ? "" : ", ") + member.substr(prefix.size() + label.size());
        }
      }
      if (alarms.empty()) continue;
      ++feeders;
      lines << "  " << kp36::FeederName(side, n) << "  " << alarms << "\n";
    }
  }
  out << "\nfeeders with alarms: " << feeders << " of " << kp36::kFeeders << "\n" << lines.str();
}

}  // namespace

std::string Summary(const std::string& heading, const Json::Value& document,
                    const std::vector<std::uint8_t>& record,
                    const std::vector<bench::AlarmReport>& alarms) {
  std::ostringstream out;
  out << heading << "\n";
  if (document.isMember("更新时间")) out << "更新时间 " << document["更新时间"].asString() << "\n";
  int active = 0;
  std::ostringstream active_lines;
  // Inactive reports are skipped in the list but still count in the total, which is the number of
  // reports in the round.
  for (const bench::AlarmReport& report : alarms) {
    if (!report.active) continue;
    ++active;
    active_lines << "  " << report.id << "  " << report.name << "\n";
  }
  out << "\nactive alarms: " << active << " of " << alarms.size() << "\n" << active_lines.str();
  LineValues(out, record);
  FeederAlarms(out, document);
  out << "\n";
  out << "系统总告警状态 " << ValueText(document["系统总告警状态"]) << "   环境温度 "
      << TenthsText(record, offsetof(KP36HW7260_Data_t, env_temperature), "°C") << "   环境湿度 "
      << TenthsText(record, offsetof(KP36HW7260_Data_t, env_humidity), "%RH") << "\n";
  return out.str();
}

std::string FirstParseError(const Json::Reader& reader) {
  const std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
  // A text that parses but is no object, such as a list, leaves no parser error, so
  // ParseDocument's message then ends in "unreadable".
  if (errors.empty()) return "unreadable";
  return "byte " + std::to_string(errors.front().offset_start) + ": " + errors.front().message;
}

// The device's document, which must be a JSON object.
Json::Value ParseDocument(const std::string& text) {
  Json::Value document;
  Json::Reader reader;
  if (!reader.parse(text, document) || !document.isObject()) {
    throw Failure("the device's document is not JSON: " + FirstParseError(reader));
  }
  return document;
}

std::string RoundRows(const std::string& text, const std::vector<std::uint8_t>& record,
                      const PollOutput& output, bool first) {
  if (output.format == Format::kText) return "";
  // The map stays empty for raw output and for a record of the wrong size; the lookups below then
  // fall back to the document's own forms.
  const std::map<std::string, ScaledValue> scaled =
      output.raw ? std::map<std::string, ScaledValue>() : ScaledValues(record);
  if (output.format == Format::kJson) {
    if (output.raw) {
      return OneLine(text) + "\n";
    }
    return OneLine(WithScaledValues(ParseDocument(text), scaled)) + "\n";
  }
  const Json::Value document = ParseDocument(text);
  std::string line;
  if (first) {
    line = "time";
    for (const std::string& signal : output.signals) {
      // Signal names are checked with the heading, before a row is returned, so a misspelt one is
      // a usage error instead of an empty column.
      if (!document.isMember(signal)) {
        throw UsageError("--signal " + signal + ": the document has no such signal");
      }
      line += "," + CsvField(signal);
    }
    line += "\n";
  }
  // Without a whole record the time field is empty, but the commas still follow, so the columns
  // stay in place.
  line += record.size() == kp36::kRecordSize ? RecordTimeText(record.data()) : "";
  for (const std::string& signal : output.signals) {
    const auto found = scaled.find(signal);
    line += "," + (found != scaled.end() ? ScaledText(found->second) : CsvValue(document[signal]));
  }
  return line + "\n";
}

}  // namespace kp36ctl
