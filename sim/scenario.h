// Scenario files: the register image of a simulated unit, written by record
// field, by line and feeder quantity, by feeder flag, by alarm name and by
// raw register. The format is described in sim/SCENARIO.md.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sim/unit_model.h"

namespace sim {

/// One value of a scenario that moves in a straight line from `from` to
/// `to` over `over` seconds, starting `at` seconds after the unit started;
/// then it holds `to`, or with `repeat` starts again from `from`.
struct Ramp {
  std::string field;  // a scenario path: "lines.A.current_a", "registers.4094"
  long long from = 0;
  long long to = 0;
  double over = 1.0;
  double at = 0.0;
  bool repeat = false;

  /// The value at `seconds` after the unit started (rounded to the nearest
  /// whole number); `from` before the ramp starts.
  long long ValueAt(double seconds) const;
};

/// What a scenario changes as time passes: its "timeline" entries, each
/// applied once when its time has come, in order, and its "ramps", set
/// anew whenever the unit is brought to a time.
class Motion {
 public:
  bool empty() const { return timeline_.empty() && ramps_.empty(); }
  /// Brings `unit` to `seconds` after the unit started: applies the timeline
  /// entries that are due and not yet applied, then sets every ramp that has
  /// started to its value. Time does not run back: a smaller `seconds` than
  /// before applies no entry again.
  void Advance(double seconds, UnitModel& unit);
  /// Entries applied so far.
  std::size_t applied() const { return next_; }
  const std::vector<Ramp>& ramps() const { return ramps_; }

 private:
  friend bool ApplyScenario(const Json::Value&, UnitModel&, std::string&, Motion*);
  struct Entry {
    double at;
    Json::Value keys;  // scenario keys, without "at"
  };
  std::vector<Entry> timeline_;
  std::size_t next_ = 0;
  std::vector<Ramp> ramps_;
};

/// Sets `unit` up from a parsed scenario, and `motion` (when given) from its
/// "timeline" and "ramps", which are checked either way. On error `unit`
/// and `motion` are left as they were and `error` says where and what, on
/// one line ("feeders.A73: no such feeder", "timeline[1].lines.C: ...").
bool ApplyScenario(const Json::Value& scenario, UnitModel& unit, std::string& error,
                   Motion* motion = nullptr);

/// The same from JSON text.
bool ApplyScenarioText(const std::string& text, UnitModel& unit, std::string& error,
                       Motion* motion = nullptr);

/// The same from a file; `error` starts with the path.
bool LoadScenarioFile(const std::string& path, UnitModel& unit, std::string& error,
                      Motion* motion = nullptr);

}  // namespace sim
