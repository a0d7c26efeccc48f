// The bench host's own transport state for each device: the request it waits
// for an answer to, that request as a PDU, and the "modbus" settings the
// device was given, read once. It is the bench host's business, not the device's, so it
// lives here and not in the device's object; the bench host's SPModbus keeps
// one per device, from the device's construction to its destruction.
#pragma once

#include "host/json.h"
#include "host/sp_modbus.h"
#include "link/link.h"
#include "link/modbus_settings.h"

namespace bench {

/// The request the transport waits for an answer to.
struct PendingRequest {
  int function = 0;  ///< 0 when nothing is outstanding
  int start = 0;
  int count = 0;
};

struct TransportState {
  PendingRequest pending;
  kp36::link::Pdu request_pdu;  ///< the pending request as a Modbus PDU
  kp36::link::Pdu answer_pdu;   ///< its answer; kept, like the request, for its room
  /// The "modbus" settings object the device was given, as read (refused
  /// as no object when it was given none).
  kp36::link::ModbusSettingsReading settings;
};

/// The transport state of `device`. Safe to call from any thread; the state
/// itself is used by whoever drives that device, one call at a time.
TransportState& TransportStateOf(const SPModbus& device);

}  // namespace bench
