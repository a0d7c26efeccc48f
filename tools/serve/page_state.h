// The JSON that the live page polls (/api/state) and the alarm reports of
// /alarms. UTF-8 is written as it is, so the page shows the Chinese names.
#pragma once

#include <string>

#include "tools/serve/cabinet.h"
#include "tools/serve/serve_state.h"

namespace kp36ctl::serve {

/// Whether a feeder is in alarm: the unit flags an over-current (either
/// level) or a switch alarm. A switched-off feeder is in a state, not in
/// alarm, unless the unit flags a switch alarm for it. The overview and the
/// unit page count and list feeders by this alone.
bool FeederInAlarm(const kp36::FeederReading& feeder);

/// How severe an active alarm is, from its name: 0 over-current level 2;
/// 1 phase loss, a failed surge protector, a switch alarm; 2 over-current
/// level 1, over- and under-voltage; 3 limits exceeded, over- and
/// under-frequency; 4 the rest (states such as a switch that is open).
int AlarmSeverity(const std::string& name);

/// The "cabinet" object: both lines (with the alarms on their values), the
/// 144 feeders, the active alarms by severity, ambient values. Rendered
/// once per round.
std::string CabinetJson(const Cabinet& cabinet);

/// The round's 84 alarm reports as a JSON array, keys as kp36ctl alarms.
std::string AlarmsJson(const Cabinet& cabinet);

/// {"cabinet": ... or null, "link": {...}, "history": [...]}.
std::string StateJson(const Snapshot& snapshot);

}  // namespace kp36ctl::serve
