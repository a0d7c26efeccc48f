// The Prometheus text exposition (format 0.0.4) of a cabinet and its link.
//
// Values are in base units: the register map fixes only the scale of each
// quantity (the data document's divisor), and the scaled values read as V,
// A, Hz, kW, kvar, kVA, kWh and percent, which become W, var, VA, J and
// ratios here. Every family has one # HELP and one # TYPE line and its
// samples right after them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/serve/cabinet.h"
#include "tools/serve/serve_state.h"

namespace kp36ctl::serve {

/// The families of measured values, states and alarms of one round, every
/// sample labelled cabinet="`name`" (no label for an empty name); where
/// each family begins goes to `families`.
std::string CabinetMetrics(const Cabinet& cabinet, const std::string& name = "",
                           std::vector<std::size_t>* families = nullptr);

/// The link's families, and the round's values while they are fresh: past
/// the stale boundary they are withheld, and kp36_data_stale says so.
std::string Exposition(const Snapshot& snapshot);
/// The same for the units of a line, each family once with the samples of
/// every unit (each with its cabinet label).
std::string Exposition(const std::vector<Snapshot>& units);

/// The standard process_* families of Prometheus client libraries for this
/// process (CPU, memory, start time, file descriptors), read from /proc.
std::string ProcessMetrics();

/// A label value, valid UTF-8 (other bytes replaced), with \, " and newline escaped.
std::string LabelValue(const std::string& text);

}  // namespace kp36ctl::serve
