/*
 * Turns a JSON scenario into register values of a simulated unit, at once and over time. Text from
 * a file or a string is parsed and handed to ApplyScenario, which lets a Builder write it into a
 * scratch copy and checks the timeline and ramps on a second one. The caller's unit and motion
 * change only when all of that has passed. Afterwards Motion::Advance feeds the entries that are
 * due and the current ramp values through the same Builder, now on the live unit. Mistakes travel
 * as ScenarioError carrying their place in the scenario, and ApplyScenario turns them into its
 * error text.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/json_error_line.h"
#include "common/printable.h"
#include "sim/register_map.h"
#include "unit/feeder_map.h"
#include "unit/status_catalogue.h"

namespace sim {
namespace {

using kp36::Side;

// Control characters of a key (a zero byte, a newline) as \u00XX: the
// message stays one line, and what() does not end at a zero byte.
using kp36::Printable;

// A scenario mistake, with the place in the scenario it was found at.
class ScenarioError : public std::runtime_error {
 public:
  // Place and mistake become one text, such as "lines.A: must be an object". Both go through
  // Printable because `where` can hold keys taken from the scenario.
  ScenarioError(const std::string& where, const std::string& what)
      : std::runtime_error(Printable(where + ": " + what)) {}
  /// A mistake found inside a part of the scenario, placed within `where`.
  static ScenarioError Within(const std::string& where, const ScenarioError& inner) {
    // The inner message has been through Printable already, so the base class is assigned directly
    // instead of passing the text through it again. `where` is then not converted either and must
    // hold no raw key; the callers pass places like "timeline[2]", giving "timeline[2].lines.A:
    // must be an object".
    ScenarioError error(where, "");
    static_cast<std::runtime_error&>(error) = std::runtime_error(where + "." + inner.what());
    return error;
  }
};

std::string Join(const std::string& where, const std::string& key) {
  return where.empty() ? key : where + "." + key;
}

// Must come before member names are listed or members looked up: JsonCpp answers those on a number
// or a list with an exception of its own, which the handlers for ScenarioError would not catch.
void ExpectObject(const Json::Value& value, const std::string& where) {
  if (!value.isObject()) throw ScenarioError(where, "must be an object");
}

// Needed before size() and indexing, since JsonCpp's size() also counts the members of an object,
// and indexing an object by position throws.
void ExpectArray(const Json::Value& value, const std::string& where) {
  if (!value.isArray()) throw ScenarioError(where, "must be a list");
}

// The type and range tests run before asUInt(), which throws on a value it cannot convert, such as
// -1. JsonCpp counts a real without a fraction as integral, so 5.0 passes while 5.5, true and "5"
// do not.
std::uint16_t WordValue(const Json::Value& value, const std::string& where) {
  if (!value.isIntegral() || !value.isUInt() || value.asUInt() > 0xFFFF) {
    throw ScenarioError(where, "must be a whole number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(value.asUInt());
}

// A line value is signed and 32 bits wide, unlike the 16-bit words of WordValue; SetLineValue
// spreads it over two registers.
std::int32_t LineValue(const Json::Value& value, const std::string& where) {
  if (!value.isIntegral() || !value.isInt()) {
    throw ScenarioError(where, "must be a whole number from -2147483648 to 2147483647");
  }
  return value.asInt();
}

// The limit of 15 keeps the shift in BitWord within one 16-bit register.
int BitNumber(const Json::Value& value, const std::string& where) {
  if (!value.isIntegral() || !value.isUInt() || value.asUInt() > 15) {
    throw ScenarioError(where, "must be a bit number from 0 to 15");
  }
  return static_cast<int>(value.asUInt());
}

// Position of `name` in a table of names, -1 when it is not there. Callers turn the position into
// a register offset, so the order of the tables in register_map.h matters as much as their
// contents.
template <std::size_t N>
int IndexOf(const std::array<const char*, N>& names, const std::string& name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// Writes the scenario into a unit, part by part.
class Builder {
 public:
  // Holds a reference only, so the unit must outlive the builder. Writes go straight to the unit:
  // when a later key throws, what earlier keys wrote stays.
  explicit Builder(UnitModel& unit) : unit_(unit) {}

  // `top`: the scenario itself, which may also hold "timeline" and
  // "ramps"; a timeline entry holds "at" and the other keys.
  enum class Level { kTop, kEntry, kRamp };

  // Checks every key before it writes anything, then applies the parts in the fixed order below,
  // whatever their order in the JSON. "description" is accepted and otherwise ignored. An entry
  // cannot hold a timeline, ramps or pattern of its own. For a ramp the key is the first part of
  // its path, hence the shorter message: "line.A.current_a" fails with "line: no such field".
  void Apply(const Json::Value& scenario, Level level = Level::kTop) {
    ExpectObject(scenario, "scenario");
    for (const std::string& key : scenario.getMemberNames()) {
      const bool top_only = key == "timeline" || key == "ramps" || key == "pattern";
      if (key != "description" && key != "fields" && key != "lines" && key != "feeders" &&
          key != "alarms" && key != "registers" && !(top_only && level == Level::kTop) &&
          !(key == "at" && level == Level::kEntry)) {
        throw ScenarioError(
            key, level == Level::kTop     ? "unknown key (description, fields, lines, feeders, "
                                            "alarms, registers, timeline, ramps, pattern)"
                 : level == Level::kEntry ? "unknown key (at, description, fields, lines, "
                                            "feeders, alarms, registers)"
                                          : "no such field");
      }
    }
    // Later parts win where they overlap; raw registers come last.
    if (scenario.isMember("fields")) Fields(scenario["fields"], "fields");
    // Example of an overlap: the second value of fields.line_a and lines.A.voltage_a both go to
    // registers 6 and 7, and the one under "lines" stays.
    if (scenario.isMember("lines")) Lines(scenario["lines"], "lines");
    if (scenario.isMember("feeders")) Feeders(scenario["feeders"], "feeders");
    // A bit alarm is added to the word already there, while a bit word under "fields" replaces all
    // 16 bits, so alarms given first would be lost.
    if (scenario.isMember("alarms")) Alarms(scenario["alarms"], "alarms");
    if (scenario.isMember("registers")) Registers(scenario["registers"], "registers");
    if (level == Level::kTop && scenario.isMember("pattern")) Pattern(scenario["pattern"]);
  }

 private:
  // {"unit": N}: every register tells unit N, the round and its address.
  void Pattern(const Json::Value& pattern) {
    ExpectObject(pattern, "pattern");
    for (const std::string& key : pattern.getMemberNames()) {
      if (key != "unit") throw ScenarioError(Join("pattern", key), "unknown key (unit)");
    }
    const Json::Value& unit = pattern["unit"];
    // A missing "unit" reads as JSON null and fails here too. Units stop at 15 because
    // PatternValue takes the unit modulo 16, so 16 would look like unit 0.
    if (!unit.isIntegral() || !unit.isUInt() || unit.asUInt() >= kPatternUnits) {
      throw ScenarioError("pattern.unit", "must be a whole number from 0 to 15");
    }
    unit_.set_pattern(RegisterPattern{static_cast<int>(unit.asUInt()), 0, true});
  }

  // High word first, in the lower register. The cast to unsigned keeps the two's complement bits,
  // so -2 (0xFFFFFFFE) is stored as 65535 and then 65534.
  void SetLineValue(int first_register, std::int32_t value) {
    const auto raw = static_cast<std::uint32_t>(value);
    unit_.Set(first_register, static_cast<std::uint16_t>(raw >> 16));
    unit_.Set(first_register + 1, static_cast<std::uint16_t>(raw & 0xFFFF));
  }

  // The reference points into the constant table kFields, so it stays valid after the call.
  static const map::Field& FieldNamed(const std::string& name, const std::string& where) {
    for (const map::Field& field : map::kFields) {
      if (name == field.name) return field;
    }
    throw ScenarioError(where, "no such record field");
  }

  void Fields(const Json::Value& fields, const std::string& where) {
    ExpectObject(fields, where);
    for (const std::string& name : fields.getMemberNames()) {
      const std::string place = Join(where, name);
      const map::Field& field = FieldNamed(name, place);
      // This is -1 for the identifier and the time stamp. Their kind, kNotFromUnit, throws below
      // before the number is used as a register.
      const int reg = map::RegisterOfOffset(field.offset);
      const Json::Value& value = fields[name];
      switch (field.kind) {
        case map::FieldKind::kWord:
          unit_.Set(reg, WordValue(value, place));
          break;
        case map::FieldKind::kBitWord:
          unit_.Set(reg, BitWord(value, place));
          break;
        case map::FieldKind::kLineValues:
          LineValues(reg, field.count, value, place);
          break;
        case map::FieldKind::kPerFeeder:
          throw ScenarioError(place, "set feeder by feeder under \"feeders\"");
        case map::FieldKind::kNotFromUnit:
          throw ScenarioError(place, "written by the device, not read from the unit");
      }
    }
  }

  // A list names the bits that are 1 and clears all others: [0, 3] gives 1 + 8 = 9, and an empty
  // list gives 0. Naming a bit twice changes nothing. Anything but a list must be the whole word
  // as a number.
  static std::uint16_t BitWord(const Json::Value& value, const std::string& where) {
    if (!value.isArray()) return WordValue(value, where);
    unsigned word = 0;
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      word |= 1u << BitNumber(value[i], where + "[" + std::to_string(i) + "]");
    }
    return static_cast<std::uint16_t>(word);
  }

  // A shorter list sets the leading values and leaves the rest as they were. Each value takes two
  // registers, so the third value of line_b, which starts at 74, goes to 78 and 79.
  void LineValues(int first_register, int count, const Json::Value& values,
                  const std::string& where) {
    ExpectArray(values, where);
    // One value too many would spill into the next field: line_a fills registers 4 to 73, and a
    // 36th value would land on line_b at 74.
    if (values.size() > static_cast<Json::ArrayIndex>(count)) {
      throw ScenarioError(where, "holds at most " + std::to_string(count) + " line values");
    }
    for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
      SetLineValue(first_register + 2 * static_cast<int>(i),
                   LineValue(values[i], where + "[" + std::to_string(i) + "]"));
    }
  }

  void Lines(const Json::Value& lines, const std::string& where) {
    ExpectObject(lines, where);
    for (const std::string& letter : lines.getMemberNames()) {
      const std::string place = Join(where, letter);
      if (letter != "A" && letter != "B") throw ScenarioError(place, "no such line (A, B)");
      Line(letter == "A" ? Side::A : Side::B, lines[letter], place);
    }
  }

  // The quantities of a line lie in two places: its own block (from register 4 for A, 74 for B)
  // and its half of line_extra (from 1872 for A, 1884 for B). For instance, apparent_power_b of
  // line B has index 1 there and goes to 1886 and 1887.
  void Line(Side side, const Json::Value& quantities, const std::string& where) {
    ExpectObject(quantities, where);
    const int block = map::RegisterOfOffset(side == Side::A ? offsetof(KP36HW7260_Data_t, line_a)
                                                            : offsetof(KP36HW7260_Data_t, line_b));
    const int extra =
        map::RegisterOfOffset(offsetof(KP36HW7260_Data_t, line_extra)) +
        (side == Side::A ? 0 : 2 * static_cast<int>(map::kLineExtraQuantities.size()));
    for (const std::string& name : quantities.getMemberNames()) {
      const std::string place = Join(where, name);
      // Read before the name is looked up, so a wrong name with a wrong value is reported for its
      // value.
      const std::int32_t value = LineValue(quantities[name], place);
      if (const int i = IndexOf(map::kLineQuantities, name); i >= 0) {
        SetLineValue(block + 2 * i, value);
      } else if (const int x = IndexOf(map::kLineExtraQuantities, name); x >= 0) {
        SetLineValue(extra + 2 * x, value);
      } else {
        throw ScenarioError(place, "no such line quantity (see sim/SCENARIO.md)");
      }
    }
  }

  // Takes exactly one capital letter and two digits: "A1" and "a01" are refused by their form,
  // "A00" and "A73" by their number. In the latter case `side` and `number` have been overwritten
  // although the result is false, so use them only after true.
  static bool ParseFeederName(const std::string& name, Side& side, int& number) {
    if (name.size() != 3 || (name[0] != 'A' && name[0] != 'B') || name[1] < '0' || name[1] > '9' ||
        name[2] < '0' || name[2] > '9') {
      return false;
    }
    side = name[0] == 'A' ? Side::A : Side::B;
    number = 10 * (name[1] - '0') + (name[2] - '0');
    return number >= 1 && number <= kp36::kFeedersPerSide;
  }

  void Feeders(const Json::Value& feeders, const std::string& where) {
    ExpectObject(feeders, where);
    // "all" first, so that single feeders can differ from it.
    if (feeders.isMember("all")) {
      for (Side side : {Side::A, Side::B}) {
        for (int n = 1; n <= kp36::kFeedersPerSide; ++n) {
          Feeder(side, n, feeders["all"], Join(where, "all"));
        }
      }
    }
    for (const std::string& name : feeders.getMemberNames()) {
      // Already applied above, and ParseFeederName would refuse it as a feeder name.
      if (name == "all") continue;
      const std::string place = Join(where, name);
      Side side = Side::A;
      int number = 0;
      if (!ParseFeederName(name, side, number)) {
        throw ScenarioError(place, "no such feeder (A01-A72, B01-B72, all)");
      }
      Feeder(side, number, feeders[name], place);
    }
  }

  // Writes only the keys that are present, so a feeder listed after "all" keeps the values from
  // "all" that it does not name itself.
  void Feeder(Side side, int number, const Json::Value& feeder, const std::string& where) {
    ExpectObject(feeder, where);
    for (const std::string& key : feeder.getMemberNames()) {
      const std::string place = Join(where, key);
      const Json::Value& value = feeder[key];
      if (key == "switch") {
        unit_.Set(map::FeederSwitchRegister(side, number), WordValue(value, place));
      } else if (key == "flags") {
        Flags(side, number, value, place);
      } else if (const int q = IndexOf(map::kFeederQuantities, key); q >= 0) {
        // `q` is a position in kFeederQuantities and is passed on as the quantity's number, which
        // is why that table must keep the order of kp36::FeederQuantity.
        SetLineValue(kp36::FeederValueRegister(side, number, q), LineValue(value, place));
      } else {
        throw ScenarioError(place,
                            "no such feeder quantity (voltage, current, power_factor, "
                            "active_power, active_energy, load_ratio, switch, flags)");
      }
    }
  }

  // The listed flags are set, the feeder's other flags cleared.
  void Flags(Side side, int number, const Json::Value& names, const std::string& where) {
    // The list is complete for this feeder: an empty one clears its four flags, including those
    // "all" has just set. Names are collected first and written afterwards, so a wrong name leaves
    // the flags untouched.
    ExpectArray(names, where);
    std::array<bool, map::kFlagLists.size()> set{};
    for (Json::ArrayIndex i = 0; i < names.size(); ++i) {
      const std::string place = where + "[" + std::to_string(i) + "]";
      if (!names[i].isString()) throw ScenarioError(place, "must be a flag name");
      std::size_t list = 0;
      while (list < map::kFlagLists.size() && names[i].asString() != map::kFlagLists[list].name) {
        ++list;
      }
      if (list == map::kFlagLists.size()) {
        throw ScenarioError(place,
                            "no such flag (switch_alarm, overcurrent1, overcurrent2, "
                            "switch_open)");
      }
      set[list] = true;
    }
    for (std::size_t list = 0; list < map::kFlagLists.size(); ++list) {
      // For B01 with only "switch_alarm" listed, bit 8 of register 7425 is set and the feeder's
      // bits in the other three lists are cleared, such as bit 12 of 7433 for overcurrent1.
      const map::FlagPlace place = map::FeederFlag(map::kFlagLists[list], side, number);
      const auto mask = static_cast<std::uint16_t>(1u << place.bit);
      // One register holds the flags of 16 feeders, so the word is read and only this feeder's bit
      // changed.
      const std::uint16_t word = unit_.Get(place.reg);
      unit_.Set(place.reg, set[list] ? static_cast<std::uint16_t>(word | mask)
                                     : static_cast<std::uint16_t>(word & ~mask));
    }
  }

  // Unlike feeder flags, alarms are only added: those not listed stay as they are. A timeline
  // entry that ends an alarm has to set its word through "fields" or "registers".
  void Alarms(const Json::Value& names, const std::string& where) {
    ExpectArray(names, where);
    for (Json::ArrayIndex i = 0; i < names.size(); ++i) {
      const std::string place = where + "[" + std::to_string(i) + "]";
      if (!names[i].isString()) throw ScenarioError(place, "must be an alarm name");
      Alarm(names[i].asString(), place);
    }
  }

  // Makes a catalogue alarm active: its state word 1, or its bit set.
  void Alarm(const std::string& name, const std::string& where) {
    for (const kp36::StatusAlarm& alarm : kp36::kStatusAlarms) {
      if (name != alarm.name) continue;
      const int reg = map::RegisterOfOffset(alarm.offset);
      // A bit alarm shares its register with others, so the remaining bits are kept; for other
      // alarms the whole word is replaced by 1.
      if (alarm.test == kp36::Test::kBit) {
        unit_.Set(reg, static_cast<std::uint16_t>(unit_.Get(reg) | (1u << alarm.bit)));
      } else {
        unit_.Set(reg, 1);
      }
      return;
    }
    throw ScenarioError(where, "no alarm named '" + name + "'");
  }

  void Registers(const Json::Value& registers, const std::string& where) {
    ExpectObject(registers, where);
    // JsonCpp lists keys in string order, not by number, which decides overlaps: with "100": 5 and
    // "99": [1, 2], "100" is applied first and register 100 ends up as 2.
    for (const std::string& key : registers.getMemberNames()) {
      const std::string place = Join(where, key);
      char* end = nullptr;
      // The result counts only once the test below has found nothing but digits, which rules out
      // signs and spaces that strtol would accept. A number too large for long comes back as the
      // largest long and fails the range test.
      const long first = std::strtol(key.c_str(), &end, 10);
      if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos ||
          first >= UnitModel::kRegisters) {
        throw ScenarioError(place, "register numbers are 0 to 65535");
      }
      const Json::Value& value = registers[key];
      if (!value.isArray()) {
        unit_.Set(static_cast<int>(first), WordValue(value, place));
        continue;
      }
      // Checked before the first write. Six values from 65530 just fit, ending at 65535; a seventh
      // is refused.
      if (first + static_cast<long>(value.size()) > UnitModel::kRegisters) {
        throw ScenarioError(place, "runs past register 65535");
      }
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        unit_.Set(static_cast<int>(first) + static_cast<int>(i),
                  WordValue(value[i], place + "[" + std::to_string(i) + "]"));
      }
    }
  }

  UnitModel& unit_;
};

// A scenario that sets only the value a ramp's path names:
// "lines.A.current_a" -> {"lines": {"A": {"current_a": value}}}.
Json::Value RampScenario(const std::string& field, long long value) {
  // Walks down the path, each part creating the object one level deeper. The value is a single
  // number, so a path to something that takes a list, such as fields.line_a, is refused when the
  // ramp is checked.
  Json::Value scenario(Json::objectValue);
  Json::Value* at = &scenario;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t dot = field.find('.', begin);
    const std::string part = field.substr(begin, dot == std::string::npos ? dot : dot - begin);
    if (dot == std::string::npos) {
      (*at)[part] = Json::Value(static_cast<Json::Int64>(value));
      return scenario;
    }
    at = &(*at)[part];
    begin = dot + 1;
  }
}

// Prefixes the place in the scenario of a mistake found in a part of it.
template <typename Check>
void Within(const std::string& where, Check check) {
  try {
    check();
  } catch (const ScenarioError& e) {
    throw ScenarioError::Within(where, e);
  }
}

// Written as !(x >= 0) so that a NaN, for which every comparison is false, is refused as well.
// `positive` is for a ramp's "over", by which Ramp::ValueAt divides.
double Seconds(const Json::Value& value, const std::string& where, bool positive) {
  if (!value.isNumeric() || !(value.asDouble() >= 0.0) || value.asDouble() > 1e9 ||
      (positive && value.asDouble() <= 0.0)) {
    throw ScenarioError(where, positive ? "must be a number of seconds above 0, at most 1e9"
                                        : "must be a number of seconds from 0 to 1e9");
  }
  return value.asDouble();
}

// Returned in a wider type because the distance between two 32-bit ends can need 33 bits: from
// -2147483648 to 2147483647 it is 4294967295.
long long RampEnd(const Json::Value& value, const std::string& where) {
  if (!value.isIntegral() || !value.isInt()) {
    throw ScenarioError(where, "must be a whole number from -2147483648 to 2147483647");
  }
  return value.asInt();
}

// Reads "timeline" and "ramps", checking each entry on `unit` (a scratch
// copy) with the same checks as the scenario's own keys.
void ReadMotion(const Json::Value& scenario, UnitModel& unit,
                std::vector<std::pair<double, Json::Value>>& timeline, std::vector<Ramp>& ramps) {
  // Entries are applied one after another to the same copy, and ramps on top of them. The values
  // written there do not matter; only whether Builder throws does.
  if (scenario.isMember("timeline")) {
    const Json::Value& entries = scenario["timeline"];
    ExpectArray(entries, "timeline");
    double last = 0.0;
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
      const std::string place = "timeline[" + std::to_string(i) + "]";
      const Json::Value& entry = entries[i];
      ExpectObject(entry, place);
      if (!entry.isMember("at")) throw ScenarioError(place, "needs \"at\", its time in seconds");
      const double at = Seconds(entry["at"], place + ".at", false);
      // Motion::Advance stops at the first entry that is not due yet, so an earlier time further
      // down would be applied late. Equal times are allowed and take effect in list order.
      if (at < last) {
        throw ScenarioError(place + ".at",
                            "comes before the entry above it (entries are in order)");
      }
      last = at;
      Json::Value keys = entry;
      keys.removeMember("at");
      // Builder names places from the top of a scenario, so Within puts the entry in front. The
      // checks above name their full place themselves and stay outside it.
      Within(place, [&] { Builder(unit).Apply(keys, Builder::Level::kEntry); });
      timeline.emplace_back(at, keys);
    }
  }
  if (scenario.isMember("ramps")) {
    const Json::Value& list = scenario["ramps"];
    ExpectArray(list, "ramps");
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      const std::string place = "ramps[" + std::to_string(i) + "]";
      const Json::Value& item = list[i];
      ExpectObject(item, place);
      for (const std::string& key : item.getMemberNames()) {
        if (key != "field" && key != "from" && key != "to" && key != "over" && key != "at" &&
            key != "repeat") {
          throw ScenarioError(Join(place, key), "unknown key (field, from, to, over, at, repeat)");
        }
      }
      // "at" and "repeat" may be left out; the ramp then keeps the defaults of Ramp.
      for (const char* key : {"field", "from", "to", "over"}) {
        if (!item.isMember(key)) throw ScenarioError(place, std::string("needs \"") + key + "\"");
      }
      Ramp ramp;
      if (!item["field"].isString() || item["field"].asString().empty()) {
        throw ScenarioError(place + ".field", "must be a scenario path such as lines.A.current_a");
      }
      ramp.field = item["field"].asString();
      ramp.from = RampEnd(item["from"], place + ".from");
      ramp.to = RampEnd(item["to"], place + ".to");
      ramp.over = Seconds(item["over"], place + ".over", true);
      if (item.isMember("at")) ramp.at = Seconds(item["at"], place + ".at", false);
      if (item.isMember("repeat")) {
        if (!item["repeat"].isBool())
          throw ScenarioError(place + ".repeat", "must be true or false");
        ramp.repeat = item["repeat"].asBool();
      }
      // Both ends must be values the path takes; those between then are too.
      Within(place, [&] {
        // RampEnd admits 32 bits, but the path may take less: for feeders.A01.switch an end of
        // 70000 is refused here, since a switch state is one word.
        for (const long long end : {ramp.from, ramp.to}) {
          Builder(unit).Apply(RampScenario(ramp.field, end), Builder::Level::kRamp);
        }
      });
      ramps.push_back(ramp);
    }
  }
}

}  // namespace

// `from` up to and including the start, then a straight line to `to` over `over` seconds, which
// must be above 0. Example: from 100 to 200 over 10, starting at 5, gives 140 at second 9.
long long Ramp::ValueAt(double seconds) const {
  if (seconds <= at) return from;
  double into = seconds - at;
  // A repeating ramp jumps back to `from` after each full period, any other holds `to` once it is
  // through. In the example above, second 25 is 20 seconds in: 100 with repeat, 200 without.
  into = repeat ? std::fmod(into, over) : std::min(into, over);
  // The fraction lies between 0 and 1, which keeps the result between the two ends checked at
  // load. Falling ramps work alike, with a negative distance.
  return from + std::llround(static_cast<double>(to - from) * (into / over));
}

// `seconds` counts from the same zero as the "at" times and should not run backwards, as entries
// already applied are not undone or applied again. A late call catches up on every entry that has
// come due, in order.
void Motion::Advance(double seconds, UnitModel& unit) {
  try {
    while (next_ < timeline_.size() && timeline_[next_].at <= seconds) {
      Builder(unit).Apply(timeline_[next_].keys, Builder::Level::kEntry);
      ++next_;
    }
    // Ramps are written on each call and after the entries, so a ramp that has started wins over
    // an entry for the same register, even once it has reached its end. Between two ramps on one
    // register the later in the list wins.
    for (const Ramp& ramp : ramps_) {
      // Until its start a ramp writes nothing, so the register keeps what the scenario or an entry
      // gave it, not `from`.
      if (seconds < ramp.at) continue;
      Builder(unit).Apply(RampScenario(ramp.field, ramp.ValueAt(seconds)), Builder::Level::kRamp);
    }
  } catch (const ScenarioError&) {
    // Every entry and both ends of every ramp were checked at load.
  }
}

// On failure returns false with `error` set and leaves both `unit` and `*motion` as they were.
// `motion` may be null: timeline and ramps are then still checked, but dropped.
bool ApplyScenario(const Json::Value& scenario, UnitModel& unit, std::string& error,
                   Motion* motion) {
  // Built on a copy, so that a scenario with a mistake changes nothing.
  auto scratch = std::make_unique<UnitModel>(unit);
  std::vector<std::pair<double, Json::Value>> timeline;
  std::vector<Ramp> ramps;
  try {
    Builder(*scratch).Apply(scenario);
    // Trying out entries and ramps writes to the unit it is given. The second copy keeps those
    // later values out of the starting state in `scratch`.
    auto checked = std::make_unique<UnitModel>(*scratch);
    ReadMotion(scenario, *checked, timeline, ramps);
  } catch (const ScenarioError& e) {
    error = e.what();
    return false;
  }
  unit = *scratch;
  // An earlier motion is replaced as a whole, also when the new scenario has neither timeline nor
  // ramps, so nothing of the old one runs on.
  if (motion != nullptr) {
    *motion = Motion();
    for (auto& [at, keys] : timeline) motion->timeline_.push_back({at, std::move(keys)});
    motion->ramps_ = std::move(ramps);
  }
  return true;
}

bool ApplyScenarioText(const std::string& text, UnitModel& unit, std::string& error,
                       Motion* motion) {
  Json::CharReaderBuilder builder;
  // Strict mode refuses comments, text after the end of the document and a key given twice, which
  // would otherwise silently lose one of its values.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value scenario;
  std::string errors;
  // Stays false when parse() throws, so a reported error and a thrown one end in the same check
  // below.
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &scenario, &errors);
  } catch (const Json::Exception& e) {
    // The reader throws instead of reporting, for one, nesting deeper than
    // its stack limit.
    errors = e.what();
  }
  if (!parsed) {
    error = "not JSON: " + kp36::FirstJsonError(errors);
    return false;
  }
  return ApplyScenario(scenario, unit, error, motion);
}

bool LoadScenarioFile(const std::string& path, UnitModel& unit, std::string& error,
                      Motion* motion) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  // An empty file yields an empty string, which the parser then refuses as not JSON.
  text << file.rdbuf();
  if (!ApplyScenarioText(text.str(), unit, error, motion)) {
    // The path goes in front of the place, giving for example "unit.json: lines.A: must be an
    // object".
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace sim
