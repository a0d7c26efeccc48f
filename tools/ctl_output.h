// What kp36ctl shows: the human summary of a round.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/observer.h"
#include "host/json.h"

namespace kp36ctl {

/// The summary of the last completed round: its alarms by identifier and
/// name, a few key values of both incoming lines (from the round's
/// `record`, to one decimal, with units), the feeders with alarms.
std::string Summary(const std::string& heading, const Json::Value& document,
                    const std::vector<std::uint8_t>& record,
                    const std::vector<bench::AlarmReport>& alarms);

}  // namespace kp36ctl
