// What serve's Modbus TCP server answers, apart from the sockets: requests
// framed out of a connection's bytes, and each request's answer from the
// units' last completed rounds (line_share.h).
//
//   unknown unit identifier               exception 0x0B (any function)
//   function other than 03, 06, 16        exception 0x01
//   06, 16 while writes are off           exception 0x01
//   a request of the wrong length, a
//   count of 0 or above 125 (123 writes)  exception 0x03
//   03 of a register no window reads,
//   or past 65535                         exception 0x02
//   03 before the unit's first round, or
//   once its last round is as old as the
//   maximum age (61 s: stale)             exception 0x0B
//   03 otherwise                          the registers of the last round
//   06, 16 (writes on)                    queued; the echo once the unit echoed
//                                         it, 0x0B without an echo, 0x04 for
//                                         a wrong echo, 0x06 while the queue is full
//
// A header that frames no Modbus request (protocol other than 0, a length
// of less than 2 or more than 254) ends the connection: what follows it
// cannot be framed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/serve/line_share.h"
#include "unit/modbus.h"
#include "wire/codec.h"

namespace kp36ctl::serve {

namespace wire = kp36::wire;

/// Server device failure: the unit took the write otherwise than asked.
inline constexpr std::uint8_t kServerDeviceFailure = 0x04;

/// How a request was answered, the values of the "result" label.
enum class ModbusResult : std::uint8_t {
  kOk,
  kUnknownUnit,
  kIllegalFunction,
  kWritesOff,
  kIllegalValue,
  kIllegalAddress,
  kNoData,
  kStale,
  kNoEcho,
  kWrongEcho,
  kBusy,
};

struct ModbusResultFact {
  ModbusResult result;
  const char* label;
  std::uint8_t exception;  // 0: answered
};

inline constexpr ModbusResultFact kModbusResults[] = {
    {ModbusResult::kOk, "ok", 0},
    {ModbusResult::kUnknownUnit, "unknown_unit", kp36::modbus::kGatewayTargetFailed},
    {ModbusResult::kIllegalFunction, "illegal_function", kp36::modbus::kIllegalFunction},
    {ModbusResult::kWritesOff, "writes_off", kp36::modbus::kIllegalFunction},
    {ModbusResult::kIllegalValue, "illegal_value", kp36::modbus::kIllegalDataValue},
    {ModbusResult::kIllegalAddress, "illegal_address", kp36::modbus::kIllegalDataAddress},
    {ModbusResult::kNoData, "no_data", kp36::modbus::kGatewayTargetFailed},
    {ModbusResult::kStale, "stale", kp36::modbus::kGatewayTargetFailed},
    {ModbusResult::kNoEcho, "no_echo", kp36::modbus::kGatewayTargetFailed},
    {ModbusResult::kWrongEcho, "wrong_echo", kServerDeviceFailure},
    {ModbusResult::kBusy, "busy", kp36::modbus::kServerDeviceBusy},
};
inline constexpr std::size_t kModbusResultCount = std::size(kModbusResults);

/// The functions counted apart, the values of the "function" label.
inline constexpr std::array<const char*, 4> kModbusFunctionLabels = {"03", "06", "16", "other"};

constexpr std::size_t FunctionSlot(std::uint8_t function) {
  return function == kp36::modbus::kReadHoldingRegisters     ? 0
         : function == kp36::modbus::kWriteSingleRegister    ? 1
         : function == kp36::modbus::kWriteMultipleRegisters ? 2
                                                             : 3;
}

namespace modbus_answer_checks {
constexpr bool ResultsInOrder() {
  for (std::size_t i = 0; i < kModbusResultCount; ++i) {
    if (static_cast<std::size_t>(kModbusResults[i].result) != i) return false;
  }
  return kModbusResults[0].exception == 0;
}
static_assert(ResultsInOrder(), "one fact per result, in the enum's order; ok answers");
static_assert(FunctionSlot(0x10) == 2 && FunctionSlot(0x2B) == 3);
}  // namespace modbus_answer_checks

/// Whether `result` can come of `function` (the series the metrics show).
constexpr bool ResultOfFunction(std::size_t function_slot, ModbusResult result) {
  switch (result) {
    case ModbusResult::kOk:
    case ModbusResult::kIllegalValue:
    case ModbusResult::kIllegalAddress:
      return function_slot != 3;
    case ModbusResult::kUnknownUnit:
      return true;
    case ModbusResult::kIllegalFunction:
      return function_slot == 3;
    case ModbusResult::kNoData:
    case ModbusResult::kStale:
      return function_slot == 0;
    default:  // the writes' results
      return function_slot == 1 || function_slot == 2;
  }
}

/// The rules an answer follows besides the rounds.
struct AnswerRules {
  bool writes = false;  // --modbus-writes
  /// A round this old or older is not served (at most the stale boundary, 61 s).
  double max_age_seconds = 61.0;
};

/// The answer to one request: a PDU to send now, or a write to queue.
struct Decision {
  ModbusResult result = ModbusResult::kOk;
  wire::Bytes pdu;                 // empty while `write` is to be carried out
  std::optional<LineWrite> write;  // a write to queue
};

/// Frames the next request from the `have` bytes at `data`.
enum class Framed : std::uint8_t { kNeedMore, kFrame, kMalformed };
Framed NextRequest(const std::uint8_t* data, std::size_t have, std::size_t& frame_bytes);

/// The answer to `request` (a PDU of 1 or more bytes for unit `unit`).
Decision Decide(std::uint8_t unit, const wire::Bytes& request, const LineShare& share,
                const AnswerRules& rules);

/// The answer PDU to a carried-out write and how it went.
Decision WriteAnswer(const LineWrite& write, WriteOutcome outcome);

/// The exception PDU of `function` for `result`.
wire::Bytes ExceptionAnswer(std::uint8_t function, ModbusResult result);

/// Requests answered, by function and result. Safe from any thread.
class ModbusCounters {
 public:
  void Count(std::uint8_t function, ModbusResult result) {
    counts_[FunctionSlot(function) * kModbusResultCount + static_cast<std::size_t>(result)]
        .fetch_add(1, std::memory_order_relaxed);
  }
  long Of(std::size_t function_slot, ModbusResult result) const {
    return counts_[function_slot * kModbusResultCount + static_cast<std::size_t>(result)].load(
        std::memory_order_relaxed);
  }
  /// All answered, and those answered with an exception.
  long Total() const;
  long Refused() const;

 private:
  std::array<std::atomic<long>, kModbusFunctionLabels.size() * kModbusResultCount> counts_{};
};

/// The family kp36_modbus_server_requests_total{function,result}: every
/// pair of function and result that can occur, 0 until counted.
std::string ModbusExposition(const ModbusCounters& counters);

}  // namespace kp36ctl::serve
