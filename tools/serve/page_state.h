// The JSON that the live page polls (/api/state) and the alarm reports of
// /alarms. UTF-8 is written as it is, so the page shows the Chinese names.
#pragma once

#include <string>

#include "tools/serve/cabinet.h"
#include "tools/serve/serve_state.h"

namespace kp36ctl::serve {

/// The "cabinet" object: both lines, the 144 feeders, the active alarms,
/// ambient values. Rendered once per round.
std::string CabinetJson(const Cabinet& cabinet);

/// The round's 84 alarm reports as a JSON array, keys as kp36ctl alarms.
std::string AlarmsJson(const Cabinet& cabinet);

/// {"cabinet": ... or null, "link": {...}, "history": [...]}.
std::string StateJson(const Snapshot& snapshot);

}  // namespace kp36ctl::serve
