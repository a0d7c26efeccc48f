/*
 * Turns a finished round and the state of the link into the JSON text that the HTTP side hands
 * out. CabinetJson() is run when the poller publishes a round and its text stays in the round as
 * page_values. StateJson() later pastes that text in as it is, so answering a poll costs only the
 * link object and the history. AlarmsJson() goes its own way and joins finished lines by hand. No
 * function here keeps anything between calls.
 */
#include "tools/serve/page_state.h"

#include <memory>
#include <sstream>

#include "host/json.h"
#include "tools/ctl_host.h"

namespace kp36ctl::serve {
namespace {

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The range is not tested here: first + count must stay within line.values.
Json::Value Values(const kp36::LineReading& line, int first, int count) {
  Json::Value values(Json::arrayValue);
  for (int i = first; i < first + count; ++i)
    values.append(line.values[static_cast<std::size_t>(i)]);
  return values;
}

// Indexes of formats::kInline.
Json::Value LineJson(const kp36::LineReading& line) {
  Json::Value out(Json::objectValue);
  out["name"] = std::string(1, line.letter) + "路进线";
  out["frequency"] = line.values[0];
  // Slots 4 to 6 are not sent, so the currents start at 7; the three groups of four after them end
  // at slot 21.
  out["voltage"] = Values(line, 1, 3);
  out["current"] = Values(line, 7, 3);
  out["active_power"] = Values(line, 10, 4);
  out["reactive_power"] = Values(line, 14, 4);
  out["power_factor"] = Values(line, 18, 4);
  Json::Value apparent(Json::arrayValue);
  // Apparent power comes from `extra`, not from `values`, with four entries like the other power
  // arrays.
  for (std::size_t i = 0; i < 4; ++i) apparent.append(line.extra[i]);
  out["apparent_power"] = apparent;
  return out;
}

}  // namespace

std::string CabinetJson(const Cabinet& cabinet) {
  Json::Value out(Json::objectValue);
  out["stamp"] = cabinet.stamp;
  out["lines"] = Json::Value(Json::arrayValue);
  for (const kp36::LineReading& line : cabinet.lines) out["lines"].append(LineJson(line));
  out["feeders"] = Json::Value(Json::arrayValue);
  for (const kp36::FeederReading& feeder : cabinet.feeders) {
    // A feeder is an array read by position (name, look, current), which spares repeating three
    // keys for every feeder; the reader depends on this order.
    Json::Value cell(Json::arrayValue);
    cell.append(feeder.name());
    cell.append(kp36::FeederLookName(feeder.look()));
    cell.append(feeder.values[kp36::kCurrent]);
    out["feeders"].append(cell);
  }
  out["alarms"] = Json::Value(Json::arrayValue);
  for (const bench::AlarmReport& alarm : cabinet.alarms) {
    // Reports that are not active are left out here but still counted in "reported": 84 reports
    // with 2 active give 2 entries and 84.
    if (!alarm.active) continue;
    Json::Value entry(Json::objectValue);
    entry["id"] = alarm.id;
    entry["name"] = alarm.name;
    out["alarms"].append(entry);
  }
  out["reported"] = static_cast<Json::UInt>(cabinet.alarms.size());
  // Both ambient values are held in tenths: 253 becomes 25.3.
  out["temperature"] = cabinet.temperature / 10.0;
  out["humidity"] = cabinet.humidity / 10.0;
  return Compact(out);
}

std::string AlarmsJson(const Cabinet& cabinet) {
  std::string out = "[";
  for (std::size_t i = 0; i < cabinet.alarms.size(); ++i) {
    // The separator goes before every entry but the first, so no comma trails and an empty list
    // still gives a valid [].
    out += (i == 0 ? "" : ",\n") + AlarmLine(cabinet.alarms[i]);
  }
  return out + "]\n";
}

std::string StateJson(const Snapshot& snapshot) {
  // A time of 0 or less stands for "has not happened" and becomes null, not a date in 1970.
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
  // The kind means something only together with an error text. The name is looked up by the enum's
  // number, so kErrorKindNames must keep the order of ErrorKind.
  link["last_error_kind"] =
      snapshot.link.last_error.empty()
          ? Json::Value()
          : Json::Value(kErrorKindNames[static_cast<std::size_t>(snapshot.link.last_error_kind)]);
  link["last_error_time"] = time_or_null(snapshot.link.last_error_unix);
  link["last_duration"] = snapshot.link.last_duration;
  link["round_time"] = snapshot.round ? Json::Value(snapshot.round->completed_unix) : Json::Value();
  link["age"] = snapshot.round ? Json::Value(snapshot.Age()) : Json::Value();
  link["trouble_since"] = time_or_null(snapshot.TroubleSinceUnix());
  link["expected_round"] = snapshot.ExpectedRound();
  link["stale"] = !snapshot.Fresh();
  link["stale_after"] = kStaleAfterSeconds;
  Json::Value history(Json::arrayValue);
  for (const CurrentSample& sample : snapshot.history) {
    Json::Value row(Json::arrayValue);
    row.append(sample.unix_time);
    for (const double current : sample.currents) row.append(current);
    history.append(row);
  }
  // The last round is sent however old it is; "stale" in the link object tells the reader so.
  // Before the first round the literal null stands in its place.
  const std::string cabinet = snapshot.round ? snapshot.round->page_values : "null";
  return "{\"cabinet\":" + cabinet + ",\"link\":" + Compact(link) +
         ",\"history\":" + Compact(history) + "}";
}

}  // namespace kp36ctl::serve
