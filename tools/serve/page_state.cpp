/*
 * Turns serve's readings into JSON text. CabinetJson() writes one round's lines, feeders and
 * active alarms; AlarmSeverity() ranks the alarms both for its sorted list and, through
 * LineAlarms(), for the single values of a line. StateJson() joins the round's page values, the
 * link's condition and the history into one object. The functions keep no state between calls, and
 * alarm names are matched as UTF-8 bytes.
 */
#include "tools/serve/page_state.h"

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>
#include <vector>

#include "host/json.h"
#include "tools/ctl_host.h"

namespace kp36ctl::serve {
namespace {

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Chinese names go out as UTF-8 characters instead of numeric escapes.
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Has no bounds check: first + count must stay within line.values. LineJson() reaches furthest
// with 18 and 4, up to index 21.
Json::Value Values(const kp36::LineReading& line, int first, int count) {
  Json::Value values(Json::arrayValue);
  for (int i = first; i < first + count; ++i)
    values.append(line.values[static_cast<std::size_t>(i)]);
  return values;
}

// A lower number is more severe. No suffix in the table below ends another, so at most one entry
// matches a name; if a new one broke this, the order of the table would decide.
struct SeverityBySuffix {
  const char* suffix;
  int severity;
};
// The most severe first; an alarm whose name ends in none of these is a state (4).
constexpr std::array<SeverityBySuffix, 10> kSeverities = {{
    {"过流二级", 0},
    {"缺相", 1},
    {"防雷器失效告警", 1},
    {"开关告警", 1},
    {"过流一级", 2},
    {"过压", 2},
    {"欠压", 2},
    {"越限", 3},
    {"过频", 3},
    {"欠频", 3},
}};
constexpr int kStateSeverity = 4;

bool EndsWith(const std::string& text, const std::string& end) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The value of the line table that alarm `name` is about on line `letter`
// ("current_b", "voltage_a", "frequency"), empty when none: "B路进线A相电流过流一级"
// is about phase A's current of line B.
std::string AlarmedValue(const std::string& name, char letter) {
  // For "B路进线A相电流过流一级" and letter B the prefix is 10 bytes long, which leaves "A相电流过流一级". The
  // phase letter and 相 take 4 more, so what is "电流过流一级" and the result "current_a". With letter A
  // the prefix differs and the result is empty.
  const std::string line = std::string(1, letter) + "路进线";
  if (name.compare(0, line.size(), line) != 0) return "";
  const std::string rest = name.substr(line.size());
  // Frequency alarms name no phase, so they are matched before the phase test, which would turn
  // them away.
  if (rest == "电压过频" || rest == "电压欠频") return "frequency";
  const std::string phase = "相";
  if (rest.size() < 1 + phase.size() || rest[0] < 'A' || rest[0] > 'C' ||
      rest.compare(1, phase.size(), phase) != 0) {
    return "";
  }
  const std::string what = rest.substr(1 + phase.size());
  const std::string lower(1, static_cast<char>(rest[0] - 'A' + 'a'));
  // Matches the beginning only, so that both overcurrent levels fit; the voltage names must match
  // whole.
  if (what.rfind("电流过流", 0) == 0) return "current_" + lower;
  if (what == "电压过压" || what == "电压欠压" || what == "电压缺相") return "voltage_" + lower;
  return "";
}

// Each value of the line in alarm: {"current_a": [severity, "name, name"], ...}.
Json::Value LineAlarms(const Cabinet& cabinet, char letter) {
  Json::Value marks(Json::objectValue);
  for (const bench::AlarmReport& alarm : cabinet.alarms) {
    if (!alarm.active) continue;
    const std::string value = AlarmedValue(alarm.name, letter);
    if (value.empty()) continue;
    const int severity = AlarmSeverity(alarm.name);
    // operator[] adds a null member for a value not seen before, which is how the first alarm on
    // it is told from later ones.
    Json::Value& mark = marks[value];
    if (mark.isNull()) {
      mark.append(severity);
      mark.append(alarm.name);
    } else {
      // The mark keeps the worst severity and all the names: 过流一级 (2) followed by 过流二级 (0) on one
      // phase gives 0 and both names, in the order of cabinet.alarms.
      mark[0] = std::min(mark[0].asInt(), severity);
      mark[1] = mark[1].asString() + "，" + alarm.name;
    }
  }
  return marks;
}

// Indexes of formats::kInline.
Json::Value LineJson(const kp36::LineReading& line) {
  Json::Value out(Json::objectValue);
  out["name"] = std::string(1, line.letter) + "路进线";
  out["frequency"] = line.values[0];
  // Voltage takes indexes 1 to 3, current 7 to 9, active power 10 to 13, reactive power 14 to 17
  // and power factor 18 to 21; 4 to 6 are not put out. Apparent power comes from line.extra
  // instead.
  out["voltage"] = Values(line, 1, 3);
  out["current"] = Values(line, 7, 3);
  out["active_power"] = Values(line, 10, 4);
  out["reactive_power"] = Values(line, 14, 4);
  out["power_factor"] = Values(line, 18, 4);
  Json::Value apparent(Json::arrayValue);
  for (std::size_t i = 0; i < 4; ++i) apparent.append(line.extra[i]);
  out["apparent_power"] = apparent;
  return out;
}

}  // namespace

bool FeederInAlarm(const kp36::FeederReading& feeder) {
  return feeder.overcurrent1 || feeder.overcurrent2 || feeder.switch_alarm ||
         feeder.switch_state == kp36::State::kAlarm;
}

// A name that matches no suffix, an empty one included, falls through to 4, so an unfamiliar alarm
// sorts last and is not lost.
int AlarmSeverity(const std::string& name) {
  for (const SeverityBySuffix& entry : kSeverities) {
    if (EndsWith(name, entry.suffix)) return entry.severity;
  }
  return kStateSeverity;
}

std::string CabinetJson(const Cabinet& cabinet) {
  Json::Value out(Json::objectValue);
  out["stamp"] = cabinet.stamp;
  out["lines"] = Json::Value(Json::arrayValue);
  for (const kp36::LineReading& line : cabinet.lines) {
    Json::Value entry = LineJson(line);
    entry["alarms"] = LineAlarms(cabinet, line.letter);
    out["lines"].append(entry);
  }
  // Each feeder: name, look, current, whether it is in alarm.
  out["feeders"] = Json::Value(Json::arrayValue);
  int in_alarm = 0;
  for (const kp36::FeederReading& feeder : cabinet.feeders) {
    Json::Value cell(Json::arrayValue);
    cell.append(feeder.name());
    cell.append(kp36::FeederLookName(feeder.look()));
    cell.append(feeder.values[kp36::kCurrent]);
    cell.append(FeederInAlarm(feeder));
    // The bool adds 1 or 0, so the total agrees with the flags in the cells.
    in_alarm += FeederInAlarm(feeder);
    out["feeders"].append(cell);
  }
  out["feeders_in_alarm"] = in_alarm;
  // The most severe first; alarms of one severity in the catalogue's order.
  std::vector<const bench::AlarmReport*> active;
  // These point into cabinet.alarms, so the sort moves pointers and leaves the reports in place.
  for (const bench::AlarmReport& alarm : cabinet.alarms) {
    if (alarm.active) active.push_back(&alarm);
  }
  // A plain std::sort could swap alarms of equal severity.
  std::stable_sort(active.begin(), active.end(), [](const auto* a, const auto* b) {
    return AlarmSeverity(a->name) < AlarmSeverity(b->name);
  });
  out["alarms"] = Json::Value(Json::arrayValue);
  for (const bench::AlarmReport* alarm : active) {
    Json::Value entry(Json::objectValue);
    entry["id"] = alarm->id;
    entry["name"] = alarm->name;
    entry["severity"] = AlarmSeverity(alarm->name);
    out["alarms"].append(entry);
  }
  // Counts all reports, active or not: 40 reports with 2 active give 40 here and 2 entries in
  // alarms.
  out["reported"] = static_cast<Json::UInt>(cabinet.alarms.size());
  // The readings are in tenths: 235 goes out as 23.5.
  out["temperature"] = cabinet.temperature / 10.0;
  out["humidity"] = cabinet.humidity / 10.0;
  return Compact(out);
}

// Lists inactive alarms too, in the order of cabinet.alarms. AlarmLine()'s text is put in as it
// is, so it must be a JSON value; with no alarms the result is an empty array and a line break.
std::string AlarmsJson(const Cabinet& cabinet) {
  std::string out = "[";
  for (std::size_t i = 0; i < cabinet.alarms.size(); ++i) {
    out += (i == 0 ? "" : ",\n") + AlarmLine(cabinet.alarms[i]);
  }
  return out + "]\n";
}

std::string StateJson(const Snapshot& snapshot) {
  // A time of 0 or less means there is none and becomes null; as a number it would read as 1970.
  const auto time_or_null = [](double unix_time) {
    return unix_time > 0 ? Json::Value(unix_time) : Json::Value();
  };
  Json::Value link(Json::objectValue);
  link["connection"] = snapshot.connection;
  link["state"] = DataStateName(snapshot.State());
  link["now"] = snapshot.taken_unix;
  link["started"] = snapshot.started_unix;
  link["completed"] = static_cast<Json::Int64>(snapshot.link.completed);
  link["abandoned"] = static_cast<Json::Int64>(snapshot.link.abandoned);
  link["reopens"] = static_cast<Json::Int64>(snapshot.link.reopens);
  link["opened"] = snapshot.link.opens > 0;
  link["last_error"] = snapshot.link.last_error;
  // The kind means something only beside an error text, so without one it is null. kErrorKindNames
  // is indexed by the enum's value and has to keep its order.
  link["last_error_kind"] =
      snapshot.link.last_error.empty()
          ? Json::Value()
          : Json::Value(kErrorKindNames[static_cast<std::size_t>(snapshot.link.last_error_kind)]);
  link["last_error_time"] = time_or_null(snapshot.link.last_error_unix);
  link["last_duration"] = snapshot.link.last_duration;
  // While there is no completed round the pointer is null, and round time, age and the cabinet
  // below all go out as null.
  link["round_time"] = snapshot.round ? Json::Value(snapshot.round->completed_unix) : Json::Value();
  link["age"] = snapshot.round ? Json::Value(snapshot.Age()) : Json::Value();
  link["trouble_since"] = time_or_null(snapshot.TroubleSinceUnix());
  link["expected_round"] = snapshot.ExpectedRound();
  link["stale"] = !snapshot.Fresh();
  link["stale_after"] = kStaleAfterSeconds;
  Json::Value history(Json::arrayValue);
  for (const CurrentSample& sample : snapshot.history) {
    // A row is the sample's time followed by its currents, told apart by position alone.
    Json::Value row(Json::arrayValue);
    row.append(sample.unix_time);
    for (const double current : sample.currents) row.append(current);
    history.append(row);
  }
  // PageValues() is inserted as finished text without being parsed, so it has to be valid JSON or
  // the whole object is unreadable.
  const std::string cabinet = snapshot.round ? snapshot.round->PageValues() : "null";
  return "{\"cabinet\":" + cabinet + ",\"link\":" + Compact(link) +
         ",\"history\":" + Compact(history) + "}";
}

}  // namespace kp36ctl::serve
