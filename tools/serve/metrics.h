// The Prometheus text exposition (format 0.0.4) of a cabinet and its link.
//
// Values are in base units: the register map fixes only the scale of each
// quantity (the data document's divisor), and the scaled values read as V,
// A, Hz, kW, kvar, kVA, kWh and percent, which become W, var, VA, J and
// ratios here. Every family has one # HELP and one # TYPE line and its
// samples right after them.
//
// Two forms. The compact one (the default, about 510 series a cabinet)
// keeps every line value, each feeder's current, one series per feeder and
// per state word with its current state as a label, the feeder flags that
// are raised, and every alarm of the catalogue as 0 or 1. The full one adds
// each feeder's voltage, power factor, power, energy and load ratio, and
// the one-hot families of the feeder switch states, feeder flags and state
// words (about 2,400 series a cabinet).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/serve/cabinet.h"
#include "tools/serve/serve_state.h"

namespace kp36ctl::serve {

enum class MetricsForm { kCompact, kFull };

/// The form of this process's expositions: set once, before polling starts.
void SetMetricsForm(MetricsForm form);
/// "compact" or "full"; false for any other text.
bool ParseMetricsForm(const std::string& text, MetricsForm& form);

/// The families of measured values, states and alarms of one round, every
/// sample labelled cabinet="`name`" (no label for an empty name); where
/// each family begins goes to `families`.
std::string CabinetMetrics(const Cabinet& cabinet, const std::string& name = "",
                           std::vector<std::size_t>* families = nullptr);

/// The families of several units rendered by CabinetMetrics (or by the
/// same writer), merged: each family's # HELP and # TYPE once, then the
/// samples of every unit. Throws std::logic_error when a unit's families
/// are not those of the first, in number, name or order: such a text would
/// repeat a family or lose a unit's samples.
struct RenderedFamilies {
  const std::string* text;
  const std::vector<std::size_t>* starts;  // where each family begins
};
void MergeFamilies(const std::vector<RenderedFamilies>& units, std::string& out);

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
