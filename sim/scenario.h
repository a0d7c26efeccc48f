// Scenario files: the register image of a simulated unit, written by record
// field, by line and feeder quantity, by feeder flag, by alarm name and by
// raw register. The format is described in sim/SCENARIO.md.
#pragma once

#include <json/json.h>

#include <string>

#include "sim/unit_model.h"

namespace sim {

/// Sets `unit` up from a parsed scenario. On error `unit` is left as it was
/// and `error` says where and what, on one line ("feeders.A73: no such feeder").
bool ApplyScenario(const Json::Value& scenario, UnitModel& unit, std::string& error);

/// The same from JSON text.
bool ApplyScenarioText(const std::string& text, UnitModel& unit, std::string& error);

/// The same from a file; `error` starts with the path.
bool LoadScenarioFile(const std::string& path, UnitModel& unit, std::string& error);

}  // namespace sim
