// The device settings kp36ctl hands to InitSetting: a settings file merged
// with the connection flags.
#pragma once

#include <json/json.h>

#include "tools/ctl_args.h"

namespace kp36ctl {

/// The settings file (if any) with --port, --tcp, --baud, --parity, --slave
/// and --timeout written over its "modbus" object; throws UsageError unless
/// the transport would take the result.
Json::Value ConnectionSettings(const Args& args);

}  // namespace kp36ctl
