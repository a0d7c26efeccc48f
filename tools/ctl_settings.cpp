#include "tools/ctl_settings.h"

#include <utility>

#include "link/modbus_settings.h"
#include "tools/ctl_args.h"
#include "tools/ctl_files.h"

namespace kp36ctl {
namespace {

// Whether `key` names a setting of the "modbus" object.
bool IsModbusKey(const std::string& key, const Json::Value& value) {
  Json::Value alone(Json::objectValue);
  alone[key] = value;
  const std::string error = kp36::link::ReadModbusSettings(alone).error;
  return error.rfind("modbus." + key + " is not a setting", 0) != 0;
}

// A line setting written beside "modbus" instead of inside it.
void RefuseMisplacedKeys(const Json::Value& settings, const std::string& path) {
  for (const std::string& key : settings.getMemberNames()) {
    if (key == "modbus" || !IsModbusKey(key, settings[key])) continue;
    throw UsageError("bad settings file " + path + ": \"" + key +
                     "\" goes inside \"modbus\": {\"modbus\": {\"" + key + "\": ...}}");
  }
}

// serve's "units": a list of {"name": text, "slave": number}, nothing else
// in an entry. The other subcommands poll one unit.
void CheckUnits(const Json::Value& settings, const std::string& path, bool units_allowed) {
  if (!settings.isMember("units")) return;
  const std::string file = "bad settings file " + path + ": ";
  if (!units_allowed) {
    throw UsageError(file + "\"units\" is for kp36ctl serve; give --slave ID for one unit");
  }
  const Json::Value& units = settings["units"];
  if (!units.isArray() || units.empty()) {
    throw UsageError(file + "\"units\" is a list of {\"name\": text, \"slave\": number}");
  }
  for (Json::ArrayIndex i = 0; i < units.size(); ++i) {
    if (!units[i].isObject()) continue;  // serve says what an entry must be
    for (const std::string& key : units[i].getMemberNames()) {
      if (key != "name" && key != "slave") {
        throw UsageError(file + "units[" + std::to_string(i) + "]." + key +
                         " is not a setting of a unit (name, slave)");
      }
    }
  }
}

}  // namespace

// The device settings: the settings file (if any) with the connection flags
// written over its "modbus" object, read before anything is opened.
Connection ConnectionSettings(const Args& args, bool units_allowed) {
  Json::Value settings = args.Has("settings") ? ReadSettingsFile(args.Text("settings"))
                                              : Json::Value(Json::objectValue);
  const std::string path = args.Text("settings");
  if (settings.isMember("modbus") && !settings["modbus"].isObject()) {
    throw UsageError("bad settings file " + path + ": \"modbus\" must be an object");
  }
  RefuseMisplacedKeys(settings, path);
  CheckUnits(settings, path, units_allowed);
  Json::Value& modbus = settings["modbus"];
  // One line: a serial device, Modbus TCP, or RTU frames over TCP.
  static const char* const kLines[] = {"port", "tcp", "rtu-over-tcp"};
  int lines = 0;
  for (const char* flag : kLines) lines += args.Has(flag) ? 1 : 0;
  if (lines > 1) throw UsageError("give one of --port, --tcp and --rtu-over-tcp");
  if (lines == 1 && !args.Has("port") &&
      (args.Has("parity") || args.Has("data-bits") || args.Has("stop-bits"))) {
    throw UsageError("--parity, --data-bits and --stop-bits are for --port");
  }
  // Behind an RTU-over-TCP server the baud still paces the round.
  if (args.Has("tcp") && args.Has("baud")) {
    throw UsageError("--baud is for --port and --rtu-over-tcp");
  }
  for (const char* flag : kLines) {
    if (!args.Has(flag)) continue;
    for (const char* key : {"port", "tcp", "rtu_over_tcp"}) modbus.removeMember(key);
    modbus[std::string(flag) == "rtu-over-tcp" ? "rtu_over_tcp" : flag] = args.Text(flag);
  }
  if (args.Has("baud")) modbus["baud"] = static_cast<int>(args.Number("baud", 1, 4000000, 0));
  if (args.Has("parity")) modbus["parity"] = args.Choice("parity", {"N", "E", "O"}, "N");
  if (args.Has("data-bits")) {
    modbus["data_bits"] = static_cast<int>(args.Number("data-bits", 5, 8, 0));
  }
  if (args.Has("stop-bits")) {
    modbus["stop_bits"] = static_cast<int>(args.Number("stop-bits", 1, 2, 0));
  }
  if (args.Has("slave")) modbus["slave"] = static_cast<int>(args.Number("slave", 0, 255, 0));
  if (args.Has("timeout")) {
    modbus["timeout_ms"] = static_cast<int>(args.Number("timeout", 1, 600000, 0));
  }
  const struct {
    const char* flag;
    const char* key;
    long most;
  } kNumbers[] = {{"retries", "retries", 10},
                  {"busy-retries", "busy_retries", 100},
                  {"busy-retry-wait-ms", "busy_retry_wait_ms", 60000},
                  {"pause-ms", "pause_ms", 60000},
                  {"pause-after-open-ms", "pause_after_open_ms", 60000}};
  for (const auto& number : kNumbers) {
    if (args.Has(number.flag)) {
      modbus[number.key] = static_cast<int>(args.Number(number.flag, 0, number.most, 0));
    }
  }
  if (args.Has("round-deadline-ms")) {
    modbus["round_deadline_ms"] = static_cast<int>(args.Number("round-deadline-ms", 1, 61000, 0));
  }
  if (args.Has("echo")) modbus["echo"] = true;
  if (args.Has("rs485")) modbus["rs485"]["rts"] = args.Choice("rs485", {"up", "down"}, "up");
  // A zero byte would end the device name or host name where the line opens.
  for (const char* key : {"port", "tcp", "rtu_over_tcp"}) {
    const Json::Value& text = static_cast<const Json::Value&>(modbus)[key];
    if (text.isString() && text.asString().find('\0') != std::string::npos) {
      throw UsageError(std::string("modbus.") + key + " holds a zero byte: " + text.asString());
    }
  }
  const kp36::link::ModbusSettingsReading line = kp36::link::ReadModbusSettings(modbus);
  const bool no_line =
      !modbus.isMember("port") && !modbus.isMember("tcp") && !modbus.isMember("rtu_over_tcp");
  // A key or value of its own is refused by name ("modbus.speed ..."); else
  // what is missing is the line.
  if (!line.ok() && no_line && line.error.rfind("modbus.", 0) != 0) {
    const std::string give = "give --port DEVICE, --tcp HOST:PORT or --rtu-over-tcp HOST:PORT";
    throw UsageError(path.empty() ? give
                                  : give +
                                        ", or \"port\", \"tcp\" or \"rtu_over_tcp\" in the "
                                        "\"modbus\" object of " +
                                        path);
  }
  if (!line.ok()) throw UsageError(line.error);
  return {std::move(settings), line.settings};
}

}  // namespace kp36ctl
