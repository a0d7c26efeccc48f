// What kp36ctl shows: the human summary of a round.
#pragma once

#include <string>
#include <vector>

#include "bench/observer.h"
#include "host/json.h"

namespace kp36ctl {

/// The summary of the last completed round: its alarms by identifier and
/// name, a few key values of both incoming lines, the feeders with alarms.
std::string Summary(const std::string& heading, const Json::Value& document,
                    const std::vector<bench::AlarmReport>& alarms);

}  // namespace kp36ctl
