/*
 * Turns one request PDU into one answer PDU against the register image. Handle counts the request
 * and picks a handler by function code. ReadHolding and WriteMultiple check size and count first,
 * then the address range, and refuse with an exception PDU before any register is touched, so a
 * refused write leaves the image as it was.
 */
#include "sim/unit_model.h"

#include "unit/read_windows.h"
#include "wire/codec.h"

namespace sim {
namespace {

namespace modbus = kp36::modbus;

int Word(const Pdu& pdu, std::size_t at) { return kp36::wire::Word(&pdu[at]); }

// The sum is one past the last register, so it may equal kRegisters: start 10 with count 5 covers
// 10 to 14 and gives 15. In int, two 16-bit words cannot wrap.
bool InRange(int start, int count) { return start + count <= UnitModel::kRegisters; }

}  // namespace

Pdu ExceptionPdu(std::uint8_t function, std::uint8_t code) {
  return {modbus::ExceptionFunction(function), code};
}

Pdu UnitModel::Handle(const Pdu& request) {
  ++requests_;
  // Without a function code to refuse, the exception is built for function 0.
  if (request.empty()) return ExceptionPdu(0, kIllegalFunction);
  switch (request[0]) {
    case modbus::kReadHoldingRegisters:
      return ReadHolding(request);
    case modbus::kWriteSingleRegister:
      return WriteSingle(request);
    case modbus::kWriteMultipleRegisters:
      return WriteMultiple(request);
    default:
      return ExceptionPdu(request[0], kIllegalFunction);
  }
}

Pdu UnitModel::ReadHolding(const Pdu& request) {
  if (request.size() != 5) return ExceptionPdu(modbus::kReadHoldingRegisters, kIllegalDataValue);
  const int start = Word(request, 1);
  const int count = Word(request, 3);
  if (count < 1 || count > kMaxReadRegisters)
    return ExceptionPdu(modbus::kReadHoldingRegisters, kIllegalDataValue);
  if (!InRange(start, count))
    return ExceptionPdu(modbus::kReadHoldingRegisters, kIllegalDataAddress);
  // Only a read with exactly this start and count moves the round on, and it does so before the
  // registers are read, so this answer already shows the new round.
  const kp36::ReadWindow& first = kp36::kReadWindows[0];
  if (pattern_ && pattern_->advance_on_first_window && start == first.first_register &&
      count == first.count) {
    ++pattern_->round;
  }
  Pdu answer{modbus::kReadHoldingRegisters, static_cast<std::uint8_t>(2 * count)};
  for (int i = 0; i < count; ++i) kp36::wire::PutWord(answer, Get(start + i));
  return answer;
}

Pdu UnitModel::WriteSingle(const Pdu& request) {
  if (request.size() != 5) return ExceptionPdu(modbus::kWriteSingleRegister, kIllegalDataValue);
  Set(Word(request, 1), static_cast<std::uint16_t>(Word(request, 3)));
  ++writes_;
  return request;  // the echo is the request itself
}

Pdu UnitModel::WriteMultiple(const Pdu& request) {
  if (request.size() < 6) return ExceptionPdu(modbus::kWriteMultipleRegisters, kIllegalDataValue);
  const int start = Word(request, 1);
  const int count = Word(request, 3);
  const std::size_t bytes = request[5];
  // Count, byte count and PDU size must agree: 2 registers need 4 data bytes and a PDU of 10.
  if (count < 1 || count > kMaxWriteRegisters || bytes != 2u * count ||
      request.size() != 6 + bytes) {
    return ExceptionPdu(modbus::kWriteMultipleRegisters, kIllegalDataValue);
  }
  if (!InRange(start, count))
    return ExceptionPdu(modbus::kWriteMultipleRegisters, kIllegalDataAddress);
  for (int i = 0; i < count; ++i) {
    Set(start + i, static_cast<std::uint16_t>(Word(request, 6 + 2 * static_cast<std::size_t>(i))));
  }
  ++writes_;
  // The answer is function, start and count, without the data.
  return Pdu(request.begin(), request.begin() + 5);
}

}  // namespace sim
