// The values of a round at their scale, by document name, for scripts: the
// typed reading of the round's record (219.8 V, 23.1 °C), where the data
// document cuts line values to whole numbers and carries the ambient words
// as float-precision doubles.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/json.h"

namespace kp36ctl {

/// A value and the decimals its register holds (two for hundredths).
struct ScaledValue {
  double value = 0;
  int decimals = 0;
};

/// Every measured value of the record (lines, line extras, feeders, ambient
/// and unbalance words) under its document name; empty for a record that is
/// not 4199 bytes.
std::map<std::string, ScaledValue> ScaledValues(const std::vector<std::uint8_t>& record);

/// "219.8", "50", "-3.25": the value to its decimals, trailing zeros left out.
std::string ScaledText(const ScaledValue& value);

/// `document` with each member that `values` names set to its scaled value.
Json::Value WithScaledValues(Json::Value document,
                             const std::map<std::string, ScaledValue>& values);

}  // namespace kp36ctl
