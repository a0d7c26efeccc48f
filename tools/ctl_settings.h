// The device settings kp36ctl hands to InitSetting: a settings file merged
// with the connection flags.
#pragma once

#include <json/json.h>

#include "link/modbus_settings.h"
#include "tools/ctl_args.h"

namespace kp36ctl {

/// The device settings of a connection and the line they name.
struct Connection {
  Json::Value device_settings;        ///< what the device's InitSetting is given
  kp36::link::ModbusSettings modbus;  ///< their "modbus" object, read
};

/// The settings file (if any) with --port, --tcp, --baud, --parity, --slave
/// and --timeout written over its "modbus" object; throws UsageError unless
/// the transport takes the result. A line setting beside "modbus" is
/// refused, and so is "units" unless `units_allowed` (serve's list of the
/// line's units, whose entries hold only "name" and "slave").
Connection ConnectionSettings(const Args& args, bool units_allowed = false);

}  // namespace kp36ctl
