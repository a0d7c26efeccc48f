// The simulated unit's core: a register image and the Modbus functions the
// unit answers (03 read holding registers, 06 write single register, 16
// write multiple registers). Pure: request PDU in, answer PDU out; the RTU
// and TCP servers and the fault injection are shells around it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/register_pattern.h"
#include "unit/modbus.h"

namespace sim {

using Pdu = std::vector<std::uint8_t>;

using kp36::modbus::kIllegalDataAddress;
using kp36::modbus::kIllegalDataValue;
using kp36::modbus::kIllegalFunction;
using kp36::modbus::kMaxReadRegisters;
using kp36::modbus::kMaxWriteRegisters;

/// A unit whose registers tell unit, round and address (register_pattern.h)
/// instead of holding what was set or written.
struct RegisterPattern {
  int unit = 0;
  int round = 0;
  // Each read of the round's first window (the start of a master's round)
  // moves the round on by one; off, the round is set from outside.
  bool advance_on_first_window = true;
};

class UnitModel {
 public:
  static constexpr int kRegisters = kp36::modbus::kAddresses;

  std::uint16_t Get(int address) const {
    if (pattern_) return PatternValue({pattern_->unit, pattern_->round}, address);
    return registers_[static_cast<std::size_t>(address)];
  }
  void Set(int address, std::uint16_t value) {
    registers_[static_cast<std::size_t>(address)] = value;
  }

  /// While a pattern is set, reads answer it; writes are still carried out
  /// on the image, which reads show again once the pattern is cleared.
  void set_pattern(std::optional<RegisterPattern> pattern) { pattern_ = pattern; }
  std::optional<RegisterPattern>& pattern() { return pattern_; }

  /// The answer to one request PDU (an exception PDU when it is refused).
  Pdu Handle(const Pdu& request);

  /// Requests answered so far, and writes among them.
  int requests() const { return requests_; }
  int writes() const { return writes_; }

 private:
  Pdu ReadHolding(const Pdu& request);
  Pdu WriteSingle(const Pdu& request);
  Pdu WriteMultiple(const Pdu& request);

  std::array<std::uint16_t, kRegisters> registers_{};
  std::optional<RegisterPattern> pattern_;
  int requests_ = 0;
  int writes_ = 0;
};

/// An exception answer to function `function`.
Pdu ExceptionPdu(std::uint8_t function, std::uint8_t code);

}  // namespace sim
