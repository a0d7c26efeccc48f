// The simulated unit on a Modbus line, without the line: one complete
// request frame in, the answer frame out (or nothing), with the faults of
// the plan applied. Pure; the RTU and TCP servers only move the bytes and
// wait out the delay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/faults.h"
#include "sim/unit_model.h"
#include "wire/codec.h"

namespace sim {

using Bytes = kp36::wire::Bytes;  // a frame as it goes on the line

enum class Framing : std::uint8_t { kRtu, kTcp };

/// A frame that goes on the line after the answer (or in its place).
struct LaterFrame {
  int after_ms = 0;  // counted from when the answer was sent (or would have been)
  Bytes frame;
  // Whether the frame holds the line: what comes meanwhile is answered
  // after it (a second unit talking); otherwise it goes on its own time
  // while the unit answers what comes meanwhile (a line or gateway that
  // repeats, a late answer).
  bool holds_line = false;
};

struct Reply {
  Bytes frame;       // empty: nothing is sent
  int delay_ms = 0;  // wait this long before sending
  Fault fault = Fault::kNone;
  bool drop_meanwhile = false;  // drop what arrives during the delay, unanswered
  int byte_gap_ms = 0;          // send the frame one byte at a time, this far apart
  std::vector<LaterFrame> later;
};

/// What the unit sends for Fault::kGarbage: printable text and two stray
/// bytes, which frame up neither as RTU (no such function code) nor as TCP
/// (a protocol identifier other than 0).
inline const Bytes kGarbageBytes = {0x3A, 0x30, 0x37, 0x30, 0x33, 0x0D, 0x0A, 0xFF, 0x00};
/// What follows the answer for Fault::kNoise.
inline const Bytes kNoiseBytes = {0x00, 0xFF, 0x5A, 0xA5, 0x00};
/// How far Fault::kOtherRegister moves the echoed register.
inline constexpr int kOtherRegisterOffset = 100;

class UnitResponder {
 public:
  /// `unit` is not owned. `address` is the unit's RTU address (1-247); over
  /// TCP the unit answers that unit identifier and 255.
  UnitResponder(UnitModel& unit, std::uint8_t address, Framing framing)
      : unit_(unit), address_(address), framing_(framing) {}

  Reply Respond(const std::uint8_t* frame, std::size_t length);

  FaultPlan& faults() { return faults_; }
  void set_faults(FaultPlan plan) { faults_ = std::move(plan); }
  std::uint8_t address() const { return address_; }
  UnitModel& unit() { return unit_; }
  Framing framing() const { return framing_; }

 private:
  Bytes AnswerPdu(const Bytes& request, Fault fault);
  Bytes Frame(const kp36::wire::Adu& request, const Bytes& pdu, Fault fault) const;
  // The answer to a read as the unit gave it the last time (the current one
  // the first time), and remembers the current one for next time.
  Bytes OlderAnswer(const Bytes& request, const Bytes& current);

  UnitModel& unit_;
  std::uint8_t address_;
  Framing framing_;
  FaultPlan faults_;
  std::map<Bytes, Bytes> last_answers_;  // of reads, by request PDU
};

/// The answer of a second unit on the same address: a read answer with
/// kSecondUnitOffset added to every register, anything else as it is.
Bytes SecondUnitPdu(const Bytes& pdu);

using kp36::modbus::kGatewayTargetFailed;
inline constexpr std::uint8_t kTcpAnyUnit = 0xFF;

}  // namespace sim
